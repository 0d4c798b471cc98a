// The engine's stream format on both endpoints, token counts and the admin endpoints,
// driven through libcurl against a real engine process.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/sim_engine.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;

// Setting min_tokens equal to max_tokens together with ignore_eos pins the reply to exactly
// max_tokens tokens, which is what lets the tests compare exact counts. The body asks for a
// stream, and for a closing usage event unless usage is false.
json completion_body(int max_tokens, bool usage = true) {
  json body = {{"model", "m"},        {"prompt", "Hello there, engine"},
               {"max_tokens", max_tokens}, {"min_tokens", max_tokens},
               {"ignore_eos", true},  {"temperature", 0},
               {"stream", true}};
  if (usage) body["stream_options"] = {{"include_usage", true}};
  return body;
}

// Built from completion_body, so the pinned length, streaming and usage options carry over; only
// the prompt is swapped for messages.
json chat_body(int max_tokens) {
  json body = completion_body(max_tokens);
  body.erase("prompt");
  body["messages"] = json::array({{{"role", "user"}, {"content", "Hello there"}}});
  return body;
}

// Keeps stream order and skips "[DONE]", which is not JSON. The usage event stays in the result as
// its last element, so callers must allow for it when they count tokens. A malformed line makes
// json::parse throw, which fails the test.
std::vector<json> events_of(const Fetched& f) {
  std::vector<json> out;
  for (const auto& line : data_lines(f.body)) {
    if (line != "[DONE]") out.push_back(json::parse(line));
  }
  return out;
}

TEST(SimEngineStream, CompletionsCarryExactTokensUsageAndDone) {
  SimEngine engine({"--no-delay"});
  Fetched f = fetch(engine.base_url() + "/v1/completions", completion_body(5).dump());
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  auto lines = data_lines(f.body);
  ASSERT_EQ(lines.size(), 7u);  // 5 tokens, usage, [DONE]
  EXPECT_EQ(lines.back(), "[DONE]");
  auto events = events_of(f);
  for (int i = 0; i < 5; ++i) {
    const json& choice = events[i]["choices"][0];
    EXPECT_EQ(events[i]["object"], "text_completion");
    EXPECT_FALSE(choice["text"].get<std::string>().empty());
    // The reason is null on every token event but the last: with five tokens, only index 4 says
    // "length".
    EXPECT_EQ(choice["finish_reason"], i == 4 ? json("length") : json(nullptr));
  }
  EXPECT_EQ(events[5]["choices"], json::array());
  EXPECT_EQ(events[5]["usage"]["completion_tokens"], 5);
  // The prompt count is taken from the reply itself, so the check does not depend on how the
  // engine counts prompt tokens.
  EXPECT_EQ(events[5]["usage"]["total_tokens"],
            events[5]["usage"]["prompt_tokens"].get<int>() + 5);
}

TEST(SimEngineStream, ChatStartsWithRoleThenContentDeltas) {
  SimEngine engine({"--no-delay"});
  Fetched f = fetch(engine.base_url() + "/v1/chat/completions", chat_body(3).dump());
  ASSERT_EQ(f.code, CURLE_OK);
  auto events = events_of(f);
  ASSERT_EQ(events.size(), 5u);  // role, 3 tokens, usage
  EXPECT_EQ(events[0]["choices"][0]["delta"], json({{"role", "assistant"}}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(events[i]["object"], "chat.completion.chunk");
    EXPECT_FALSE(events[i]["choices"][0]["delta"]["content"].get<std::string>().empty());
  }
  // The role event takes index 0 and shifts the tokens by one, so the third and last token is at
  // index 3.
  EXPECT_EQ(events[3]["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(events[4]["usage"]["completion_tokens"], 3);
}

TEST(SimEngineStream, WithoutIgnoreEosTheLengthStaysWithinMinAndMax) {
  SimEngine engine({"--no-delay", "--max-model-len", "2000"});
  // Both bounds are inclusive. With 1000/900 the text would end by itself at 256 tokens at the
  // latest, below the minimum, so it stops exactly at 900; with 40/40 the minimum meets the cap.
  struct Case {
    int max_tokens, min_tokens;
    std::size_t low, high;
  };
  // The simulated model ends its text after 16 to 256 tokens on its own.
  for (const Case& c : {Case{1000, 0, 16, 256}, Case{5, 0, 1, 5}, Case{1000, 900, 900, 900}, Case{40, 40, 40, 40}}) {
    json body = completion_body(c.max_tokens);
    body["min_tokens"] = c.min_tokens;
    body["ignore_eos"] = false;
    auto events = events_of(fetch(engine.base_url() + "/v1/completions", body.dump()));
    // Needed before the subtraction below: size() is unsigned, so an empty list would wrap to a
    // huge count.
    ASSERT_FALSE(events.empty());
    std::size_t tokens = events.size() - 1;
    EXPECT_GE(tokens, c.low) << c.max_tokens << "/" << c.min_tokens;
    EXPECT_LE(tokens, c.high) << c.max_tokens << "/" << c.min_tokens;
    EXPECT_EQ(events.back()["usage"]["completion_tokens"], tokens);
    // Reaching the cap gives "length", ending before it gives "stop": 40 of 40 is "length", 900 of
    // 1000 is "stop".
    EXPECT_EQ(events[tokens - 1]["choices"][0]["finish_reason"],
              static_cast<int>(tokens) == c.max_tokens ? "length" : "stop");
  }
}

TEST(SimEngineStream, WithoutStreamTheWholeCompletionIsOneDocument) {
  SimEngine engine({"--no-delay"});
  json body = chat_body(4);
  // The reply is then parsed whole, so any "data:" framing left in it would make the parse throw.
  body["stream"] = false;
  Fetched f = fetch(engine.base_url() + "/v1/chat/completions", body.dump());
  json doc = json::parse(f.body);
  EXPECT_EQ(doc["object"], "chat.completion");
  EXPECT_EQ(doc["choices"][0]["message"]["role"], "assistant");
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(doc["usage"]["completion_tokens"], 4);
}

// One libcurl handle, several requests: the connection is kept and reused after a full stream,
// a plain error answer and a stream that ended early but cleanly.
TEST(SimEngineStream, KeepAliveCarriesOneRequestAfterAnother) {
  SimEngine engine({"--time-scale", "0.1"});
  // One entry is used up per request, in order. The empty object injects nothing, and the fourth
  // request finds no entry left and is served normally.
  engine.push_faults(json::array({json::object(), {{"status", 503}, {"body", "busy"}}, {{"end_after_tokens", 1}}}));
  CURL* curl = curl_easy_init();
  std::string body;
  const std::string request = completion_body(3).dump();
  const std::string url = engine.base_url() + "/v1/completions";
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so request must outlive every transfer. This option also turns
  // the request into a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.c_str());
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything but s * n would abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  std::vector<long> statuses, new_connections;
  std::vector<std::size_t> lines;
  for (int i = 0; i < 4; ++i) {
    // All four transfers append to this one string, so without clearing it the line counts would
    // add up.
    body.clear();
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK) << i;
    long status = 0, connects = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Counts the connections this transfer had to open; 0 means an existing one was reused.
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    statuses.push_back(status);
    new_connections.push_back(connects);
    lines.push_back(data_lines(body).size());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(statuses, (std::vector<long>{200, 503, 200, 200}));
  EXPECT_EQ(new_connections, (std::vector<long>{1, 0, 0, 0}));
  // A full stream has 3 tokens, usage and "[DONE]", so 5 lines. The 503 body has no data lines,
  // and the stream cut after one token has neither usage nor "[DONE]".
  EXPECT_EQ(lines, (std::vector<std::size_t>{5, 0, 1, 5}));
}

// What one request on a fresh handle saw: status, head, body, connections opened, seconds taken.
struct Seen {
  long status = 0;
  std::string head;
  std::string body;
  long connects = 0;
  double seconds = 0;
};

// An empty post sends a GET and an empty auth sends no Authorization header. The caller owns the
// handle, so its open connection carries over between calls. The handle also keeps pointers to
// this call's strings and header list, so they must be set anew before each transfer, as is done
// here.
Seen perform(CURL* curl, const std::string& url, const std::string& post,
             const std::string& auth = "") {
  Seen seen;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  if (!auth.empty()) headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
  auto append = +[](char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The handle remembers its last method, so a GET after a POST has to be asked for explicitly.
  if (post.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &seen.head);
  const auto start = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // non-void function.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << url;
  seen.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &seen.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &seen.connects);
  curl_slist_free_all(headers);
  return seen;
}

// Connection habits of real servers: closing after each stream while announcing keep-alive, a
// body held open after "[DONE]", a key required on the API's paths only.
TEST(SimEngineConnections, CloseAfterStreamHoldAfterDoneAndApiKey) {
  SimEngine engine({"--no-delay", "--close-after-stream", "0", "--hold-after-done-ms", "300",
                    "--api-key", "k1"});
  const std::string url = engine.base_url() + "/v1/completions";
  const std::string request = completion_body(3).dump();
  CURL* curl = curl_easy_init();
  const Seen refused = perform(curl, url, request);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(perform(curl, url, request, "Bearer k2").status, 401);
  // The metrics path needs the key as well; the health path below answers without one.
  EXPECT_EQ(perform(curl, engine.base_url() + "/metrics", "").status, 401);
  EXPECT_EQ(perform(curl, engine.base_url() + "/health", "").status, 200);
  // Plain answers keep the connection; a stream ends it.
  std::vector<long> connects;
  for (int i = 0; i < 2; ++i) {
    const Seen s = perform(curl, url, request, "Bearer k1");
    EXPECT_EQ(s.status, 200);
    EXPECT_NE(s.head.find("Keep-Alive: timeout=5, max=100"), std::string::npos) << s.head;
    EXPECT_EQ(data_lines(s.body).back(), "[DONE]");
    EXPECT_GE(s.seconds, 0.3);  // the body ended only after the hold
    connects.push_back(s.connects);
  }
  // The first stream reuses the connection left open by the plain answers, hence 0. The engine
  // closes it afterwards despite the Keep-Alive header, so the second stream must open a new one.
  EXPECT_EQ(connects, (std::vector<long>{0, 1}));
  curl_easy_cleanup(curl);
}

TEST(SimEngineAdmin, StatsCountRequestsAndTokensUntilReset) {
  SimEngine engine({"--no-delay"});
  fetch(engine.base_url() + "/v1/completions", completion_body(4).dump());
  fetch(engine.base_url() + "/v1/completions", completion_body(6).dump());
  json stats = engine.stats();
  EXPECT_EQ(stats["requests"], 2);
  EXPECT_EQ(stats["tokens"], 10);
  EXPECT_EQ(stats["ttft_ms"]["count"], 2);
  // Gaps lie between tokens, so each reply has one fewer than its tokens: 3 + 5 = 8. The first
  // tokens are counted under ttft_ms instead.
  EXPECT_EQ(stats["itl_ms"]["count"], 8);
  EXPECT_EQ(stats["arrivals_ms"].size(), 2u);
  engine.reset();
  // stats holds a copy taken before the reset, so it has to be fetched again.
  stats = engine.stats();
  EXPECT_EQ(stats["requests"], 0);
  EXPECT_EQ(stats["ttft_ms"]["count"], 0);
  // With no samples a percentile is null, not 0.
  EXPECT_TRUE(stats["ttft_ms"]["p99"].is_null());
}

}  // namespace
}  // namespace tavrin::testing
