// The client and the stream reader against the simulated engine on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "generator/client.h"
#include "client/http_client.h"
#include "generator/request.h"
#include "support/sim_engine.h"
#include "support/capture.h"
#include "support/raw_server.h"
#include "transport/connection.h"
#include "transport/stamp.h"

namespace tavrin::generator {
using namespace stream;
using namespace client;
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Reason = RequestFailureReason;
using testing::SimEngine;
using generator::make_client;

// One completion of `tokens` tokens through `client`, with a short idle window.
RequestSample complete(HttpClient& client, const std::string& base_url, std::uint32_t tokens = 8,
                       std::chrono::nanoseconds idle = 400ms,
                       std::optional<std::chrono::nanoseconds> cap = std::nullopt,
                       bool chat = false) {
  const CompletionRequest r = completion_request(base_url, "m", "Hello", tokens, chat, {});
  return stream_completion_with_timeout(client, r.url, r.body, idle, cap, tokens);
}

// Runs `openssl` with `args`; throws when it fails.
void openssl(const std::string& args) {
  const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A CA and a server certificate for 127.0.0.1 signed by it, in a fresh directory.
struct TestPki {
  std::filesystem::path dir;
  TestPki() {
    dir = std::filesystem::temp_directory_path() /
          ("tavrin-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tavrin-test-ca -keyout " + d +
            "/ca.key -out " + d + "/ca.pem");
    openssl("req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
            "/server.key -out " + d + "/server.csr");
    std::FILE* ext = std::fopen((d + "/ext.cnf").c_str(), "w");
    std::fputs("subjectAltName=IP:127.0.0.1\n", ext);
    std::fclose(ext);
    openssl("x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  }
  ~TestPki() { std::filesystem::remove_all(dir); }
  std::string file(const char* name) const { return (dir / name).string(); }
};

// One certificate authority for every test of this process that speaks TLS.
const TestPki& shared_pki() {
  static const TestPki pki;
  return pki;
}

// No load-model delays; fault delays still apply. With `tls`, the engine speaks HTTPS (the
// client is made to trust its authority), so the bytes go through TLS instead of the plain
// socket.
std::vector<std::string> quick_engine_args(bool tls) {
  std::vector<std::string> args = {"--base-step-ms", "0", "--per-seq-step-ms", "0",
                                   "--prefill-ms-per-1k", "0"};
  if (tls) {
    args.insert(args.end(), {"--tls-cert", shared_pki().file("server.pem"), "--tls-key",
                             shared_pki().file("server.key")});
  }
  return args;
}

std::unique_ptr<HttpClient> make_client(bool tls) {
  if (tls) ::setenv("CURL_CA_BUNDLE", shared_pki().file("ca.pem").c_str(), 1);
  auto client = make_client();
  ::unsetenv("CURL_CA_BUNDLE");
  return client;
}

// Each test runs over both byte paths: plain HTTP (read with the kernel's stamps) and TLS.
class EngineTest : public ::testing::TestWithParam<bool> {
 protected:
  SimEngine engine{quick_engine_args(GetParam())};
  std::unique_ptr<HttpClient> client = make_client(GetParam());

  void SetUp() override {
    if (GetParam()) engine.set_ca_file(shared_pki().file("ca.pem"));
  }

  RequestSample with_fault(const Json& fault, std::uint32_t tokens = 8,
                           std::chrono::nanoseconds idle = 400ms, bool chat = false) {
    engine.push_faults(Json::array({fault}));
    return complete(*client, engine.base_url(), tokens, idle, std::nullopt, chat);
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, EngineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// Every row of the reader's outcome table, produced by a real engine.
TEST_P(EngineTest, OutcomeTable) {
  struct Case {
    const char* name;
    Json fault;
    std::optional<Reason> reason;
    bool no_first_token;
    bool latencies;
  };
  const Case cases[] = {
      {"complete", Json::object(), std::nullopt, false, true},
      {"head late", {{"head_delay_ms", 3000}}, Reason::FirstTokenTimeout, true, false},
      {"refused", {{"connection", "refuse"}}, Reason::ConnectionFailed, false, false},
      {"reset", {{"connection", "reset"}}, Reason::ConnectionFailed, false, false},
      {"503", {{"status", 503}, {"body", "busy"}}, Reason::HttpError, false, false},
      {"silent stream", {{"first_token_delay_ms", 3000}}, Reason::FirstTokenTimeout, true, false},
      {"broke before content", {{"drop_after_tokens", 0}}, Reason::ConnectionInterrupted, true,
       false},
      {"ended before content", {{"end_after_tokens", 0}}, Reason::EmptyResponse, true, false},
      {"short stop", {{"tokens", 5}, {"finish_reason", "stop"}}, std::nullopt, false, true},
      {"wrong length", {{"usage_tokens", 9}}, Reason::InvalidCompletion, false, true},
      {"unknown finish", {{"finish_reason", "abort"}}, Reason::InvalidCompletion, false, true},
      {"stall", {{"stall_after_tokens", 3}}, Reason::DecodeTimeout, false, true},
      {"broke after content", {{"drop_after_tokens", 3}}, Reason::ConnectionInterrupted, false,
       true},
      {"ended after content", {{"end_after_tokens", 3}}, Reason::ConnectionInterrupted, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestSample s = with_fault(c.fault);
    EXPECT_EQ(s.failure_reason, c.reason);
    EXPECT_EQ(s.completed, !c.reason);
    EXPECT_EQ(s.no_first_token, c.no_first_token);
    EXPECT_EQ(s.timed_out, c.reason == Reason::FirstTokenTimeout);
    EXPECT_EQ(s.ttft_ms.has_value(), c.latencies);
    EXPECT_EQ(s.e2el_ms.has_value(), c.latencies);
    EXPECT_EQ(s.http_status.has_value(), c.reason == Reason::HttpError);
  }
}

TEST_P(EngineTest, CompleteStreamFigures) {
  const RequestSample s = with_fault(Json::object(), 16);
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.output_tokens, 16u);
  EXPECT_EQ(s.itl_ms.size(), 15u);
  ASSERT_TRUE(s.tpot_ms && s.ttft_ms && s.e2el_ms);
  EXPECT_GT(*s.ttft_ms, 0.0);
  EXPECT_NEAR(*s.tpot_ms, (*s.e2el_ms - *s.ttft_ms) / 15, 1e-9);
  // Plain sockets give the kernel's receive time from the first request on, wherever the kernel
  // stamps at all; through TLS the read is the stamp.
  const bool kernel = !GetParam() && transport::keep_receive_stamps_on();
  EXPECT_EQ(s.stamp, kernel ? StampSource::Kernel : StampSource::Read);
}

// On plain HTTP an event's time is when it reached the machine, not when the loop got round to
// it. A stream's events come 60 ms apart; another request's callback holds the loop for 30 ms
// around the third of them. Stamped at the read, that event would be late by up to 30 ms (one
// gap longer, the next shorter); with the kernel's stamp every gap is the engine's.
TEST(KernelStamps, ABusyLoopDoesNotMoveTheEvents) {
  SimEngine engine({"--base-step-ms", "0", "--per-seq-step-ms", "0", "--prefill-ms-per-1k", "0"});
  auto client = HttpClient::create(1);
  ASSERT_TRUE(client);
  const CompletionRequest spaced = completion_request(engine.base_url(), "m", "a", 5, false, {});
  const CompletionRequest quick = completion_request(engine.base_url(), "m", "b", 1, false, {});
  const std::string spaced_body = jsonval::dump_compact(spaced.body);
  const std::string quick_body = jsonval::dump_compact(quick.body);
  // Connections first, so that neither request waits for one.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(complete(**client, engine.base_url(), 1).completed);

  engine.push_faults(Json::array({{{"token_delay_ms", 60}}}));
  const auto start = Clock::now();
  std::promise<RequestSample> spaced_done, quick_done;
  (*client)->start_stream(spaced.url, spaced_body, StreamOptions{2s, std::nullopt, 5, std::nullopt},
                          [&](RequestSample&& s) { spaced_done.set_value(std::move(s)); });
  // Events at about 0, 60, 120, 180 and 240 ms; the loop is held from about 105 to 135 ms.
  engine.push_faults(Json::array({{{"head_delay_ms", 80}}}));
  std::this_thread::sleep_until(start + 25ms);
  (*client)->start_stream(quick.url, quick_body, StreamOptions{2s, std::nullopt, 1, std::nullopt},
                          [&](RequestSample&& s) {
                            std::this_thread::sleep_for(30ms);
                            quick_done.set_value(std::move(s));
                          });
  const RequestSample s = spaced_done.get_future().get();
  EXPECT_TRUE(quick_done.get_future().get().completed);
  ASSERT_TRUE(s.completed);
  EXPECT_EQ(s.stamp, StampSource::Kernel);
  ASSERT_EQ(s.itl_ms.size(), 4u);
  // The engine's own gaps, as it wrote the events, bound the measured ones.
  const Json truth = engine.stats()["itl_ms"];
  for (double gap : s.itl_ms) {
    EXPECT_LT(gap, truth["p99"].get<double>() + 8.0);
    EXPECT_GT(gap, 52.0);
  }
}

// Stream shapes the reader must see through: all still complete with every token counted.
TEST_P(EngineTest, AwkwardStreamsStillComplete) {
  const Json cases[] = {
      {{"split_bytes", 7}},
      {{"split_bytes", 1}, {"split_delay_ms", 0}, {"crlf", true}},
      {{"crlf", true}, {"noise", true}},
      {{"oversize_line_bytes", 100000}},
      {{"invalid_utf8", true}},
      {{"non_json", true}},
      {{"empty_text_with_delta", true}},
      {{"events_after_done", true}},
      {{"finish_mode", "separate"}},
      {{"finish_mode", "with_usage"}},
      {{"tokens_per_event", 3}},
      {{"no_usage", true}},
  };
  for (const Json& fault : cases) {
    SCOPED_TRACE(fault.dump());
    const RequestSample s = with_fault(fault, 9);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.output_tokens, 9u);
    const std::size_t events = fault.contains("tokens_per_event") ? 3 : 9;
    EXPECT_EQ(s.itl_ms.size(), events - 1);
  }
}

// An unterminated line beyond 64 KiB swallows the token line glued to it; the usage report
// still gives the right count.
TEST_P(EngineTest, OversizeUnterminatedLineIsDropped) {
  const RequestSample s =
      with_fault({{"oversize_line_bytes", 70000}, {"oversize_unterminated", true}}, 9);
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.output_tokens, 9u);
  EXPECT_EQ(s.itl_ms.size(), 7u);
}

TEST_P(EngineTest, ChatRoleOnlyDeltaIsNotContent) {
  const RequestSample s = with_fault(Json::object(), 4, 400ms, true);
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.itl_ms.size(), 3u);
  // The role event comes at once, the first token late: still a first-token timeout.
  const RequestSample late = with_fault({{"first_token_delay_ms", 3000}}, 4, 400ms, true);
  EXPECT_EQ(late.failure_reason, Reason::FirstTokenTimeout);
}

TEST_P(EngineTest, ErrorBodyIsCutAt4096Bytes) {
  const RequestSample s = with_fault({{"status", 503}, {"body_bytes", 10000}});
  EXPECT_EQ(s.http_status, 503);
  EXPECT_EQ(s.error_body, std::string(4096, 'x'));
  // The connection stays usable.
  EXPECT_TRUE(with_fault(Json::object()).completed);
}

// The cap and its 0.5 s grace bound the wait for the first token (a 10 s cap against an 11 s
// engine, scaled down to 1 s against 2 s; a token within the grace still counts).
TEST_P(EngineTest, FirstTokenCapPlusGraceBoundsTheWait) {
  engine.push_faults(Json::array({{{"first_token_delay_ms", 2000}},
                                  {{"first_token_delay_ms", 1300}}}));
  const auto start = Clock::now();
  const RequestSample late = complete(*client, engine.base_url(), 4, 10s, 1000ms);
  const double elapsed = duration_seconds(Clock::now() - start);
  EXPECT_EQ(late.failure_reason, Reason::FirstTokenTimeout);
  EXPECT_TRUE(late.timed_out && late.no_first_token);
  EXPECT_GE(elapsed, 1.5);
  EXPECT_LT(elapsed, 1.7);

  const RequestSample in_grace = complete(*client, engine.base_url(), 4, 10s, 1000ms);
  EXPECT_TRUE(in_grace.completed);
  EXPECT_GT(*in_grace.ttft_ms, 1300.0);
}

TEST_P(EngineTest, UnusableUrlsFailToConnect) {
  for (const std::string base : {"http://127.0.0.1:notaport", "ht!tp://x", "", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(base);
    const RequestSample s = complete(*client, base);
    EXPECT_EQ(s.failure_reason, Reason::ConnectionFailed);
    EXPECT_FALSE(s.no_first_token || s.timed_out);
  }
}

TEST_P(EngineTest, GetsThroughTheSameClient) {
  const auto metrics = http_get(*client, engine.base_url() + "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("vllm:cache_config_info{"), std::string::npos);
  const auto models = http_get(*client, engine.base_url() + "/v1/models");
  ASSERT_TRUE(models);
  EXPECT_TRUE(Json::parse(models->body)["data"][0].contains("max_model_len"));
  const auto missing = http_get(*client, engine.base_url() + "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(http_get(*client, "http://127.0.0.1:1/metrics"));
}

// A GET that gets no answer, or too large a one, ends at its limit as a transport error.
TEST(GetLimits, TimeAndSizeEndAGet) {
  SimEngine engine({"--silent", "metrics"});
  auto client = make_client();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_get(*client, engine.base_url() + "/metrics", {300ms, SIZE_MAX}));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.3);
  EXPECT_LT(elapsed, 5.0);

  const std::string models = engine.base_url() + "/v1/models";
  const auto whole = http_get(*client, models, {1000ms, SIZE_MAX});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(http_get(*client, models, {1000ms, whole->body.size()}));
  EXPECT_FALSE(http_get(*client, models, {1000ms, whole->body.size() - 1}));
  // The connection the cut answer left behind does not spoil the next request.
  EXPECT_TRUE(complete(*client, engine.base_url()).completed);
}

TEST(HttpsTest, VerifiesAgainstTheConfiguredCa) {
  const TestPki pki;
  SimEngine engine({"--no-delay", "--tls-cert", pki.file("server.pem"), "--tls-key",
                    pki.file("server.key")});
  engine.set_ca_file(pki.file("ca.pem"));
  ASSERT_EQ(engine.base_url().rfind("https://", 0), 0u);

  ::setenv("CURL_CA_BUNDLE", pki.file("ca.pem").c_str(), 1);
  auto trusting = make_client();
  ::unsetenv("CURL_CA_BUNDLE");
  const RequestSample ok = complete(*trusting, engine.base_url());
  EXPECT_TRUE(ok.completed);
  EXPECT_EQ(ok.output_tokens, 8u);

  // The system store does not know the test CA.
  auto system_store = make_client();
  EXPECT_EQ(complete(*system_store, engine.base_url()).failure_reason, Reason::ConnectionFailed);
}

// https:// to an engine that speaks plain HTTP: whether it answers the handshake with an HTTP
// error (the simulated engine) or takes it in and never answers (a server that only reads), the
// request fails within the connect bound, and the line says why.
TEST(HttpsTest, PlainHttpEngineFailsTheHandshakeWithinTheConnectBound) {
  SimEngine engine({"--no-delay"});
  testing::RawServer reader([](int fd, const std::atomic<bool>& stopping) {
    char buffer[4096];
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  });
  for (const std::string& plain : {engine.base_url(), reader.base_url()}) {
    SCOPED_TRACE(plain);
    const std::string host_port = plain.substr(std::string("http://").size());
    auto client = make_client();
    RequestSample s;
    const auto start = std::chrono::steady_clock::now();
    const std::string said = tavrin::testing::captured_stderr([&] {
      s = complete(*client, "https://" + host_port, 8, std::chrono::seconds(120));
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.failure_reason, Reason::ConnectionFailed);
    EXPECT_LT(took, transport::CONNECT_LIMIT + std::chrono::seconds(20));
    EXPECT_NE(said.find("[bench] transport failure: TLS handshake with " + host_port +
                        " failed: is the engine plain http://? ("),
              std::string::npos)
        << said;
  }
}

}  // namespace
}  // namespace tavrin::generator
