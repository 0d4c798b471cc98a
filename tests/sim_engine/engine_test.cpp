// Timing, the load model, images, TLS, the informational endpoints and process life.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/sim_engine.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;

// Since ignore_eos is set, a request yields exactly max_tokens tokens, which lets the tests derive
// step counts and timings from it. The usage option adds one more event before "[DONE]", so
// completion(3) streams 5 data lines.
json completion(int max_tokens, const std::string& prompt = "Hello") {
  return {{"model", "m"},         {"prompt", prompt},   {"max_tokens", max_tokens},
          {"ignore_eos", true},   {"stream", true},     {"stream_options", {{"include_usage", true}}}};
}

// Sends all bodies at the same time, one thread each, and returns the answers in the order of
// `bodies`, whichever finishes first. The result vector gets its full size up front, so each
// thread writes its own slot and needs no lock.
std::vector<Fetched> concurrently(const std::string& url, const std::vector<json>& bodies) {
  std::vector<Fetched> out(bodies.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The index is captured by value because the loop moves on while the thread runs; the
    // references stay valid because every thread is joined before the function returns.
    threads.emplace_back([&, i] { out[i] = fetch(url, bodies[i].dump()); });
  }
  for (auto& t : threads) t.join();
  return out;
}

TEST(SimEngineTiming, FaultDelaysFollowTheTimeScale) {
  SimEngine engine({"--time-scale", "2"});
  // The next completion request takes this fault, so it has to be queued before the fetch.
  engine.push_faults(json::array(
      {{{"head_delay_ms", 30}, {"first_token_delay_ms", 40}, {"token_delay_ms", 10}}}));
  Fetched f = fetch(engine.base_url() + "/v1/completions", completion(8).dump());
  ASSERT_EQ(f.code, CURLE_OK);
  json s = engine.stats();
  // 30 x 2 before the head, 40 x 2 more before the first token, then 10 x 2 between tokens.
  EXPECT_GE(s["head_ms"]["mean"].get<double>(), 60.0);
  EXPECT_LT(s["head_ms"]["mean"].get<double>(), 90.0);
  EXPECT_GE(s["ttft_ms"]["mean"].get<double>(), 140.0);
  EXPECT_LT(s["ttft_ms"]["mean"].get<double>(), 200.0);
  // Eight tokens have seven gaps between them.
  EXPECT_EQ(s["itl_ms"]["count"], 7);
  EXPECT_NEAR(s["itl_ms"]["median"].get<double>(), 20.0, 5.0);
  // The client side must agree with the engine's own figures: 140 ms to the first token plus seven
  // gaps of 20 ms makes at least 280 ms.
  EXPECT_GE(ms_to_last_piece(f), 140.0 + 7 * 20);

  // The scale applies to error answers too: 50 x 2 gives the 100 ms checked below. The body must
  // not be empty, since ms_to_last_piece returns 0 when no piece arrived.
  engine.push_faults(json::array({{{"status", 503}, {"body", "busy"}, {"head_delay_ms", 50}}}));
  Fetched slow_error = fetch(engine.base_url() + "/v1/completions", completion(8).dump());
  EXPECT_EQ(slow_error.status, 503);
  EXPECT_GE(ms_to_last_piece(slow_error), 100.0);
}

TEST(SimEngineModel, StepTimeGrowsWithTheBatch) {
  // With prefill at zero, the gap between tokens depends only on the step time, which is the base
  // plus the per-sequence cost times the number of running requests.
  SimEngine engine({"--base-step-ms", "2", "--per-seq-step-ms", "2", "--prefill-ms-per-1k", "0"});
  fetch(engine.base_url() + "/v1/completions", completion(20).dump());
  double alone = engine.stats()["itl_ms"]["median"].get<double>();
  // Clears the figures of the single request, which would otherwise be mixed into the median for
  // four.
  engine.reset();
  concurrently(engine.base_url() + "/v1/completions", std::vector<json>(4, completion(20)));
  // The median tolerates the few steps at the start or end in which fewer than four requests run
  // together.
  double four = engine.stats()["itl_ms"]["median"].get<double>();
  EXPECT_NEAR(alone, 4.0, 1.5);   // 2 + 2 x 1
  EXPECT_NEAR(four, 10.0, 3.0);   // 2 + 2 x 4, once all four run together
}

TEST(SimEngineModel, FullBatchQueuesAndMetricsShowIt) {
  SimEngine engine({"--batch-capacity", "1", "--base-step-ms", "5", "--per-seq-step-ms", "0",
                    "--prefill-ms-per-1k", "0"});
  std::string metrics_during;
  // The probe starts just before the requests and looks after about 60 ms. The first request needs
  // 30 x 5 = 150 ms, so at that moment one request runs and the other still waits.
  std::thread probe([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    metrics_during = engine.get("/metrics");
  });
  auto both = concurrently(engine.base_url() + "/v1/completions", std::vector<json>(2, completion(30)));
  // metrics_during is written by the probe thread and may be read only after this join.
  probe.join();
  EXPECT_NE(metrics_during.find("vllm:num_requests_running{model_name=\"sim-model\"} 1.0"), std::string::npos);
  EXPECT_NE(metrics_during.find("vllm:num_requests_waiting{model_name=\"sim-model\"} 1.0"), std::string::npos);
  // The second request waits for all 30 steps (150 ms) of the first.
  std::vector<double> first_token_ms;
  for (const auto& f : both) {
    first_token_ms.push_back(ms_to_first_piece(f));
  }
  // Either thread may reach the engine first, so the times are sorted instead of being tied to a
  // request index.
  std::sort(first_token_ms.begin(), first_token_ms.end());
  EXPECT_LT(first_token_ms[0], 60.0);
  EXPECT_GE(first_token_ms[1], 150.0);
}

TEST(SimEngineModel, PrefillGrowsWithThePrompt) {
  SimEngine engine({"--base-step-ms", "1", "--per-seq-step-ms", "0", "--prefill-ms-per-1k", "100"});
  // The engine counts four characters as one token, so 4000 characters cost 1000 tokens of
  // prefill, or 100 ms at this setting. The upper bound leaves 30 ms for the first step and the
  // transport.
  fetch(engine.base_url() + "/v1/completions", completion(2, std::string(4000, 'a')).dump());
  double ttft = engine.stats()["ttft_ms"]["mean"].get<double>();
  EXPECT_GE(ttft, 100.0);  // 1000 prompt tokens
  EXPECT_LT(ttft, 130.0);
}

TEST(SimEngineModel, DefaultsServeOneRequestOf256TokensWellUnderASecond) {
  SimEngine engine;
  Fetched f = fetch(engine.base_url() + "/v1/completions", completion(256, std::string(1000, 'a')).dump());
  ASSERT_EQ(f.code, CURLE_OK);
  // A budget of 800 ms for 256 tokens leaves about 3 ms per step, with the prefill of 250 prompt
  // tokens included.
  EXPECT_LT(ms_to_last_piece(f), 800.0);
}

// Builds just the start of a PNG: the 8-byte signature and one IHDR chunk, with no pixel data.
// That is enough for an engine that looks only at signature and dimensions, and each argument can
// spoil one of these.
std::string png_data_url(std::uint32_t width, std::uint32_t height, bool good_signature = true) {
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (!good_signature) png[1] = 'J';
  for (std::uint32_t v : {width, height}) {
    // PNG stores integers with the high byte first, so a width of 64 becomes the bytes 0, 0, 0,
    // 64.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<unsigned char>(v >> shift));
  }
  for (unsigned char b : {8, 2, 0, 0, 0, 0, 0, 0, 0}) png.push_back(b);  // depth, type, ..., CRC
  // Base64 turns every started group of 3 bytes into 4 characters: 33 bytes make 11 groups and 44
  // characters. The extra byte holds the NUL that EVP_EncodeBlock appends, and the resize below
  // cuts it off again.
  std::string b64(4 * ((png.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                      png.data(), static_cast<int>(png.size()))));
  return "data:image/png;base64," + b64;
}

// Turns the completion body into a chat body by replacing the prompt with one user message. The
// text part comes first and the image second; RejectImagesByFlagOrFault relies on that order when
// it removes part 1.
json chat_with_image(const std::string& url) {
  json body = completion(2);
  body.erase("prompt");
  body["messages"] = json::array({{{"role", "user"},
                                   {"content", json::array({{{"type", "text"}, {"text", "What is this?"}},
                                                            {{"type", "image_url"}, {"image_url", {{"url", url}}}}})}}});
  return body;
}

TEST(SimEngineImages, MalformedImagesAreRefusedWithAReason) {
  SimEngine engine({"--no-delay"});
  const std::string url = engine.base_url() + "/v1/chat/completions";
  // A well-formed image passes first, so the refusals below can be put down to the defect in each
  // case and not to images as such.
  EXPECT_EQ(fetch(url, chat_with_image(png_data_url(64, 32)).dump()).status, 200);
  struct Bad {
    std::string url;
    const char* reason;
  };
  const std::vector<Bad> cases = {
      {"data:image/png;base64,!!!!", "not valid base64"},
      {"data:image/png;base64,", "not valid base64"},
      {png_data_url(64, 32, false), "bad signature"},
      {png_data_url(0, 32), "invalid dimensions"},
      {"data:image/png;base64,iVBORw0KGgo=", "no IHDR"},
      {"https://example.invalid/cat.png", "only data URLs"},
  };
  for (const auto& c : cases) {
    Fetched f = fetch(url, chat_with_image(c.url).dump());
    EXPECT_EQ(f.status, 400) << c.reason;
    // The reason only has to occur somewhere in the message, so the engine may word the rest
    // freely.
    EXPECT_NE(json::parse(f.body)["error"]["message"].get<std::string>().find(c.reason), std::string::npos)
        << f.body;
  }
}

TEST(SimEngineImages, RejectImagesByFlagOrFault) {
  SimEngine engine({"--no-delay", "--reject-images", "422"});
  const std::string url = engine.base_url() + "/v1/chat/completions";
  const std::string image = chat_with_image(png_data_url(8, 8)).dump();
  Fetched f = fetch(url, image);
  EXPECT_EQ(f.status, 422);
  EXPECT_EQ(f.body, R"({"error":{"message":"image input is not supported by this model"}})");
  json text_only = chat_with_image("");
  // Part 1 is the image. Without it the same chat holds only text, which the flag lets through.
  text_only["messages"][0]["content"].erase(1);
  EXPECT_EQ(fetch(url, text_only.dump()).status, 200);

  SimEngine accepting({"--no-delay"});
  // Unlike the flag, a fault is used up by one request: the first image gets 400 and the identical
  // second one 200.
  accepting.push_faults(json::array({{{"reject_images", 400}}}));
  EXPECT_EQ(fetch(accepting.base_url() + "/v1/chat/completions", image).status, 400);
  EXPECT_EQ(fetch(accepting.base_url() + "/v1/chat/completions", image).status, 200);
}

TEST(SimEngineInfo, ModelsAndMetricsFollowTheConfiguration) {
  SimEngine engine({"--model", "tiny", "--kv-blocks", "1234", "--block-size", "32", "--max-model-len", "4096"});
  // Both sides are compared as parsed JSON, so key order and whitespace do not matter.
  EXPECT_EQ(json::parse(engine.get("/v1/models")),
            json::parse(R"({"object":"list","data":[{"id":"tiny","object":"model",
                            "owned_by":"tavrin-sim-engine","max_model_len":4096}]})"));
  std::string metrics = engine.get("/metrics");
  // The leading newline ties the match to the start of a line, so a mention of the name inside a
  // comment line does not count.
  auto line_start = metrics.find("\nvllm:cache_config_info{");
  ASSERT_NE(line_start, std::string::npos);
  // Cuts out the line without the newline on either side; the checks below depend on its exact
  // first and last characters.
  std::string line = metrics.substr(line_start + 1, metrics.find('\n', line_start + 1) - line_start - 1);
  EXPECT_EQ(line.rfind("vllm:cache_config_info{block_size=\"32\",", 0), 0u) << line;
  EXPECT_NE(line.find(",num_gpu_blocks=\"1234\","), std::string::npos);
  // No space may follow a comma between labels, so a reader that splits on plain commas gets clean
  // label names.
  EXPECT_EQ(line.find(", "), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 5), "} 1.0");
  // The counter is already listed with 0.0 before any completion has been served.
  EXPECT_NE(metrics.find("vllm:generation_tokens_total{model_name=\"tiny\"} 0.0"), std::string::npos);

  Fetched f = fetch(engine.base_url() + "/v1/completions", completion(4000, std::string(800, 'a')).dump());
  EXPECT_EQ(f.status, 400);  // 200 + 4000 tokens exceed the context
  EXPECT_NE(f.body.find("maximum context length is 4096"), std::string::npos);
  // An empty body makes fetch send a GET. The unknown path therefore gives 404, the completions
  // path refuses the method with 405, and the cut-off JSON is a real POST that gives 400.
  EXPECT_EQ(fetch(engine.base_url() + "/nowhere", "").status, 404);
  EXPECT_EQ(fetch(engine.base_url() + "/v1/completions", "").status, 405);
  EXPECT_EQ(fetch(engine.base_url() + "/v1/completions", "{\"prompt\":").status, 400);
}

// The value of a metric family in a /metrics text; -1 when it is absent.
double metric_value(const std::string& metrics, const std::string& family) {
  // The newline and the brace enclose the full name, so a longer family name that starts or ends
  // the same way is not matched.
  const auto at = metrics.find("\n" + family + "{");
  if (at == std::string::npos) return -1;
  const auto end = metrics.find('\n', at + 1);
  const std::string line = metrics.substr(at + 1, end - at - 1);
  // The value follows the last space of the line, so spaces inside label values do no harm.
  return std::stod(line.substr(line.rfind(' ') + 1));
}

// With --prefix-cache, a prompt's leading blocks of 16 tokens seen before are hits; without it
// every prompt token is a miss.
TEST(SimEngineModel, PrefixCacheCountsTheLeadingBlocksSeenBefore) {
  SimEngine cached({"--no-delay", "--prefix-cache"});
  const std::string url = cached.base_url() + "/v1/completions";
  const std::string a(640, 'a');  // 160 tokens, 10 blocks
  fetch(url, completion(2, a).dump());
  // The last prompt token counts as a miss even when the whole prompt was seen before.
  fetch(url, completion(2, a).dump());                        // all but its last token: 159
  fetch(url, completion(2, a.substr(0, 320) + std::string(320, 'b')).dump());  // 5 blocks: 80
  // One character in front shifts every block, so even the first differs and nothing after it can
  // hit. The 641 characters round up to 161 tokens.
  fetch(url, completion(2, "b" + a).dump());                  // none
  const std::string metrics = cached.get("/metrics");
  // Queries count every prompt token, hit or not: 160 + 160 + 160 + 161 = 641.
  EXPECT_EQ(metric_value(metrics, "vllm:prefix_cache_queries_total"), 3 * 160 + 161);
  EXPECT_EQ(metric_value(metrics, "vllm:prefix_cache_hits_total"), 159 + 80);
  EXPECT_NE(metrics.find("enable_prefix_caching=\"True\""), std::string::npos);

  SimEngine plain({"--no-delay"});
  fetch(plain.base_url() + "/v1/completions", completion(2, a).dump());
  fetch(plain.base_url() + "/v1/completions", completion(2, a).dump());
  const std::string none = plain.get("/metrics");
  EXPECT_EQ(metric_value(none, "vllm:prefix_cache_queries_total"), 320);
  EXPECT_EQ(metric_value(none, "vllm:prefix_cache_hits_total"), 0);
  EXPECT_NE(none.find("enable_prefix_caching=\"False\""), std::string::npos);
}

TEST(SimEngineInfo, LargeBodiesAreNotHeldBackByExpectContinue) {
  // The prompt of 1200000 characters counts as 300000 tokens, so both limits are raised: at 16
  // tokens a block, 30000 blocks hold 480000.
  SimEngine engine({"--no-delay", "--max-model-len", "400000", "--kv-blocks", "30000"});
  // libcurl announces bodies over 1 MB with "Expect: 100-continue" and waits a second for
  // the go-ahead unless the server gives it.
  Fetched f = fetch(engine.base_url() + "/v1/completions", completion(2, std::string(1200000, 'a')).dump());
  EXPECT_EQ(f.status, 200);
  // The bound lies below the one-second wait, so a missing go-ahead would break it.
  EXPECT_LT(ms_to_last_piece(f), 800.0);
}

TEST(SimEngineProcess, SigtermWritesOneSummaryLineAndExitsZero) {
  SimEngine engine({"--no-delay"});
  fetch(engine.base_url() + "/v1/completions", completion(3).dump());
  SimEngine::Exit e = engine.stop();
  EXPECT_EQ(e.status, 0);
  // Needed before the next check: for an empty text, find gives npos and size() - 1 wraps to the
  // same value, so the comparison would pass.
  ASSERT_FALSE(e.stderr_text.empty());
  // The first newline is also the last character, which means exactly one line was written.
  EXPECT_EQ(e.stderr_text.find('\n'), e.stderr_text.size() - 1);
  json summary = json::parse(e.stderr_text);
  EXPECT_EQ(summary["requests"], 1);
  EXPECT_EQ(summary["tokens"], 3);
}

TEST(SimEngineProcess, InvalidFlagsStopTheStart) {
  try {
    SimEngine engine({"--finish-mode", "sometimes"});
    // Reached only if the constructor did not throw, since a refused flag surfaces as its
    // runtime_error.
    FAIL() << "the engine started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("invalid value for --finish-mode"), std::string::npos) << e.what();
  }
}

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl tool.
class TlsFiles {
 public:
  // Creates the files in a fresh temporary directory in three steps that build on each other: the
  // self-signed CA, the server's key and request, then the certificate signed by the CA. The &&
  // chain stops at the first failing command and leaves ok() false.
  TlsFiles() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-tls-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a string.
    dir_ = mkdtemp(tmpl.data());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. Clients check an IP address against this entry.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir_.string();
    // With -nodes the keys are stored unencrypted, so no command stops to ask for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
              "/ca.pem -days 1 -subj /CN=tavrin-test-ca -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=keyCertSign") &&
          run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1") &&
          run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -out " + d + "/server.pem -days 1 -extfile " + d + "/ext.cnf");
  }
  ~TlsFiles() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string path(const char* name) const { return (dir_ / name).string(); }

 private:
  static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST(SimEngineTls, ServesHttpsWithTheGivenCertificate) {
  // Declared before the engine and so destroyed after it, which keeps the certificate files in
  // place while the engine runs.
  TlsFiles files;
  ASSERT_TRUE(files.ok()) << "openssl could not make the test certificates";
  SimEngine engine({"--no-delay", "--tls-cert", files.path("server.pem"), "--tls-key", files.path("server.key")});
  engine.set_ca_file(files.path("ca.pem"));
  ASSERT_EQ(engine.base_url().rfind("https://", 0), 0u);

  Fetched f = fetch(engine.base_url() + "/v1/completions", completion(3).dump(), {files.path("ca.pem")});
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(data_lines(f.body).size(), 5u);
  EXPECT_EQ(engine.stats()["tokens"], 3);

  // Without a CA file libcurl uses its default trust store, which does not hold the CA just made,
  // so verification fails.
  Fetched untrusted = fetch(engine.base_url() + "/v1/completions", completion(3).dump());
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
}

// A silent engine reads requests and answers none of them, but its admin endpoints still answer.
TEST(SimEngineSilence, ChosenRequestsGoUnanswered) {
  struct Case {
    const char* what;
    bool completions_answered;
    bool models_answered;
  };
  for (const Case c : {Case{"metrics", true, true}, Case{"all", false, false}}) {
    SCOPED_TRACE(c.what);
    SimEngine engine({"--no-delay", "--silent", c.what});
    // Every unanswered request costs the full time limit, so 300 ms replaces the default of 20
    // seconds.
    const FetchOptions short_wait{{}, 300};
    const Fetched metrics = fetch(engine.base_url() + "/metrics", "", short_wait);
    EXPECT_EQ(metrics.code, CURLE_OPERATION_TIMEDOUT);
    // The status stays 0 because not even a response head arrived.
    EXPECT_EQ(metrics.status, 0);
    const Fetched models = fetch(engine.base_url() + "/v1/models", "", short_wait);
    EXPECT_EQ(models.code == CURLE_OK, c.models_answered);
    const Fetched done =
        fetch(engine.base_url() + "/v1/completions", completion(4).dump(), short_wait);
    EXPECT_EQ(done.code == CURLE_OK && done.status == 200, c.completions_answered);
    // A completion left unanswered is not counted as a request, and stats() itself must work even
    // with "all" silenced.
    EXPECT_EQ(engine.stats()["requests"], c.completions_answered ? 1 : 0);
  }
}

}  // namespace
}  // namespace tavrin::testing
