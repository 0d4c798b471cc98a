// The engine's stream format on both endpoints, token counts and the admin endpoints,
// driven through libcurl against a real engine process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/sim_engine.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;

json completion_body(int max_tokens, bool usage = true) {
  json body = {{"model", "m"},        {"prompt", "Hello there, engine"},
               {"max_tokens", max_tokens}, {"min_tokens", max_tokens},
               {"ignore_eos", true},  {"temperature", 0},
               {"stream", true}};
  if (usage) body["stream_options"] = {{"include_usage", true}};
  return body;
}

json chat_body(int max_tokens) {
  json body = completion_body(max_tokens);
  body.erase("prompt");
  body["messages"] = json::array({{{"role", "user"}, {"content", "Hello there"}}});
  return body;
}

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
    EXPECT_EQ(choice["finish_reason"], i == 4 ? json("length") : json(nullptr));
  }
  EXPECT_EQ(events[5]["choices"], json::array());
  EXPECT_EQ(events[5]["usage"]["completion_tokens"], 5);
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
  EXPECT_EQ(events[3]["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(events[4]["usage"]["completion_tokens"], 3);
}

TEST(SimEngineStream, WithoutIgnoreEosTheLengthStaysWithinMinAndMax) {
  SimEngine engine({"--no-delay", "--max-model-len", "2000"});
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
    ASSERT_FALSE(events.empty());
    std::size_t tokens = events.size() - 1;
    EXPECT_GE(tokens, c.low) << c.max_tokens << "/" << c.min_tokens;
    EXPECT_LE(tokens, c.high) << c.max_tokens << "/" << c.min_tokens;
    EXPECT_EQ(events.back()["usage"]["completion_tokens"], tokens);
    EXPECT_EQ(events[tokens - 1]["choices"][0]["finish_reason"],
              static_cast<int>(tokens) == c.max_tokens ? "length" : "stop");
  }
}

TEST(SimEngineStream, WithoutStreamTheWholeCompletionIsOneDocument) {
  SimEngine engine({"--no-delay"});
  json body = chat_body(4);
  body["stream"] = false;
  Fetched f = fetch(engine.base_url() + "/v1/chat/completions", body.dump());
  json doc = json::parse(f.body);
  EXPECT_EQ(doc["object"], "chat.completion");
  EXPECT_EQ(doc["choices"][0]["message"]["role"], "assistant");
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(doc["usage"]["completion_tokens"], 4);
}

TEST(SimEngineAdmin, StatsCountRequestsAndTokensUntilReset) {
  SimEngine engine({"--no-delay"});
  fetch(engine.base_url() + "/v1/completions", completion_body(4).dump());
  fetch(engine.base_url() + "/v1/completions", completion_body(6).dump());
  json stats = engine.stats();
  EXPECT_EQ(stats["requests"], 2);
  EXPECT_EQ(stats["tokens"], 10);
  EXPECT_EQ(stats["ttft_ms"]["count"], 2);
  EXPECT_EQ(stats["itl_ms"]["count"], 8);
  EXPECT_EQ(stats["arrivals_ms"].size(), 2u);
  engine.reset();
  stats = engine.stats();
  EXPECT_EQ(stats["requests"], 0);
  EXPECT_EQ(stats["ttft_ms"]["count"], 0);
  EXPECT_TRUE(stats["ttft_ms"]["p99"].is_null());
}

}  // namespace
}  // namespace tavrin::testing
