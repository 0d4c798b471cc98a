// Thinking replies, tool calls, the Responses API and the Messages API through the client,
// against the simulated engine's own records of when it wrote each event.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "generator/client.h"
#include "client/http_client.h"
#include "generator/request.h"
#include "support/sim_engine.h"

namespace tavrin::generator {
using namespace stream;
using namespace client;
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Reason = RequestFailureReason;
using testing::SimEngine;

RequestSample send(HttpClient& client, CompletionRequest r, std::uint32_t tokens) {
  return stream_completion_with_timeout(client, r.url, r.body, 5s, std::nullopt, tokens);
}

CompletionRequest chat(const SimEngine& engine, std::uint32_t tokens) {
  return chat_request(engine.base_url(), "m",
                      Json::array({{{"role", "user"}, {"content", "Think first."}}}), tokens);
}

CompletionRequest responses(const SimEngine& engine, std::uint32_t tokens) {
  CompletionRequest r = chat(engine, tokens);
  to_responses(r, engine.base_url());
  return r;
}

CompletionRequest messages(const SimEngine& engine, std::uint32_t tokens) {
  CompletionRequest r = chat(engine, tokens);
  to_messages(r, engine.base_url());
  return r;
}

CompletionRequest on(Api api, const SimEngine& engine, std::uint32_t tokens) {
  return api == Api::Responses ? responses(engine, tokens)
         : api == Api::Messages ? messages(engine, tokens)
                                : chat(engine, tokens);
}

// How far the client's figure may sit from the engine's record of the same instant: the
// loopback hop and the engine's own write, on a machine shared with other work.
constexpr double kToleranceMs = 15.0;

// 32 thoughts, then 32 answer tokens, 10 ms apart, on each path that carries them: the first
// token is the engine's first event, the first answer its 33rd, and the time per output token
// is the spacing.
TEST(ReasoningEngine, FirstTokenAndFirstAnswerFollowTheEngine) {
  SimEngine engine;
  auto client = make_client();
  struct Case {
    const char* name;
    Json fault;
    Api api;
  };
  const Case cases[] = {
      {"reasoning_content", {{"reasoning_tokens", 32}, {"token_delay_ms", 10}}, Api::Chat},
      {"reasoning",
       {{"reasoning_tokens", 32}, {"reasoning_field", "reasoning"}, {"token_delay_ms", 10}},
       Api::Chat},
      {"responses", {{"reasoning_tokens", 32}, {"token_delay_ms", 10}}, Api::Responses},
      {"messages", {{"reasoning_tokens", 32}, {"token_delay_ms", 10}}, Api::Messages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    engine.push_faults(Json::array({c.fault}));
    const RequestSample s = send(*client, on(c.api, engine, 64), 64);
    ASSERT_TRUE(s.completed) << failure_reason_json(s.failure_reason);
    const Json truth = engine.stats();
    EXPECT_NEAR(*s.ttft_ms, truth["ttft_ms"]["mean"].get<double>(), kToleranceMs);
    EXPECT_NEAR(*s.ttfa_ms, truth["ttfa_ms"]["mean"].get<double>(), kToleranceMs);
    EXPECT_GT(*s.ttfa_ms - *s.ttft_ms, 300.0);
    EXPECT_EQ(s.itl_ms.size(), 63u);
    EXPECT_NEAR(*s.tpot_ms, 10.0, 1.0);
    EXPECT_EQ(s.output_tokens, 64u);
    EXPECT_EQ(s.reasoning_tokens, 32u);
    EXPECT_EQ(s.answer_tokens, 32u);
  }
}

TEST(ReasoningEngine, ThinkingOnlyAndToolCallsComplete) {
  SimEngine engine;
  auto client = make_client();
  struct Case {
    const char* name;
    Json fault;
    Api api;
    bool ttfa;
  };
  const Case cases[] = {
      {"chat, all thinking", {{"reasoning_tokens", 100}}, Api::Chat, false},
      {"chat, tool call", {{"tool_call", true}}, Api::Chat, true},
      {"chat, thinking then tool call", {{"tool_call", true}, {"reasoning_tokens", 3}}, Api::Chat, true},
      {"responses, all thinking", {{"reasoning_tokens", 100}}, Api::Responses, false},
      {"responses, tool call", {{"tool_call", true}}, Api::Responses, true},
      {"messages, all thinking", {{"reasoning_tokens", 100}}, Api::Messages, false},
      {"messages, tool call", {{"tool_call", true}}, Api::Messages, true},
      {"messages, thinking then tool call", {{"tool_call", true}, {"reasoning_tokens", 3}}, Api::Messages, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    engine.push_faults(Json::array({c.fault}));
    const RequestSample s = send(*client, on(c.api, engine, 8), 8);
    EXPECT_TRUE(s.completed) << failure_reason_json(s.failure_reason);
    EXPECT_EQ(s.ttfa_ms.has_value(), c.ttfa);
    EXPECT_EQ(s.output_tokens, 8u);
    // The count is the engine's: every token it wrote.
    EXPECT_EQ(engine.stats()["tokens"], 8);
    EXPECT_EQ(s.saw_tool_calls, c.fault.contains("tool_call"));
  }
}

// A Messages API reply that stops short of max_tokens (no ignore_eos) counts what the engine
// said it wrote, and its end_turn is a stop.
TEST(ReasoningEngine, MessagesOutputIsTheEnginesCount) {
  SimEngine engine;
  auto client = make_client();
  CompletionRequest r = messages(engine, 200);
  r.body.erase("ignore_eos");
  r.body.erase("min_tokens");
  const RequestSample s = send(*client, r, 200);
  ASSERT_TRUE(s.completed) << failure_reason_json(s.failure_reason);
  EXPECT_TRUE(s.short_stop);
  EXPECT_EQ(s.output_tokens, engine.stats()["tokens"].get<std::uint32_t>());
  EXPECT_LT(s.output_tokens, 200u);
  EXPECT_GT(s.prompt_tokens.value_or(0), 0u);
}

TEST(ReasoningEngine, ResponsesErrorEventsFailAsTheEngines) {
  SimEngine engine;
  auto client = make_client();
  for (const char* kind : {"failed", "error"}) {
    engine.push_faults(Json::array({{{"responses_error", kind}, {"error_after_tokens", 2}}}));
    const RequestSample s = send(*client, responses(engine, 8), 8);
    EXPECT_EQ(s.failure_reason, Reason::EngineError) << kind;
    EXPECT_NE(s.error_body.value_or("").find("simulated failure"), std::string::npos) << kind;
  }
  engine.push_faults(Json::array({{{"responses_error", "error"}, {"error_after_tokens", 2}}}));
  const RequestSample s = send(*client, messages(engine, 8), 8);
  EXPECT_EQ(s.failure_reason, Reason::EngineError);
  EXPECT_EQ(s.error_body, "overloaded_error: simulated failure");
}

}  // namespace
}  // namespace tavrin::generator
