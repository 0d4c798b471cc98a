// Replies that think, call tools or come from the Responses API, read from recorded bytes.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <thread>
#include <vector>

#include "generator/point_stats.h"
#include "generator/request.h"
#include "stream/stream.h"

namespace tavrin::generator {
using namespace stream;
namespace {

using namespace std::chrono_literals;
using Reason = RequestFailureReason;

std::string chat_event(std::string_view delta, std::string_view finish = "null") {
  return "data: {\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
         ",\"finish_reason\":" + std::string(finish) + "}]}\n\n";
}
std::string reasoning(std::string_view field, std::string_view text) {
  return chat_event("{\"" + std::string(field) + "\":\"" + std::string(text) + "\"}");
}
std::string content(std::string_view text) {
  return chat_event("{\"content\":\"" + std::string(text) + "\"}");
}
std::string usage(std::uint32_t completion, std::optional<std::uint32_t> thinking) {
  std::string details;
  if (thinking) {
    details = ",\"completion_tokens_details\":{\"reasoning_tokens\":" + std::to_string(*thinking) + "}";
  }
  return "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":" +
         std::to_string(completion) + details + "}}\n\n";
}
std::string typed(std::string_view type, std::string_view rest = "") {
  return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) + "\"" +
         std::string(rest) + "}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";

// Each chunk arrives `gap` after the previous one, stamped with its arrival instant.
struct Replay {
  std::vector<std::string> chunks;
  std::uint32_t expected = 0;
  std::chrono::milliseconds gap{0};
};

struct Replayed {
  RequestSample sample;
  Clock::time_point start;
  std::vector<Clock::time_point> arrivals;
};

Replayed replay(const Replay& r) {
  simdjson::dom::parser parser;
  Replayed out;
  out.start = Clock::now();
  StreamReader reader(parser, out.start, IDLE_TIMEOUT, std::nullopt, r.expected);
  reader.on_head(200);
  Clock::time_point at = out.start;
  for (const std::string& c : r.chunks) {
    at += r.gap;
    out.arrivals.push_back(at);
    reader.on_body(c, at);
  }
  out.sample = reader.finish(StreamEnd::BodyEnded);
  return out;
}

double ms_between(Clock::time_point a, Clock::time_point b) { return duration_ms(b - a); }

// 32 reasoning events, then 32 answer events, 10 ms apart: the first token is the first
// thought, the first answer the 33rd event, every gap counts, and the time per token divides
// by all 64 tokens.
TEST(TypedOutput, ReasoningThenAnswerInEitherField) {
  for (const char* field : {"reasoning_content", "reasoning"}) {
    Replay r;
    r.expected = 64;
    r.gap = 10ms;
    r.chunks.push_back(chat_event("{\"role\":\"assistant\",\"content\":null}"));
    for (int i = 0; i < 32; ++i) r.chunks.push_back(reasoning(field, "hm"));
    for (int i = 0; i < 31; ++i) r.chunks.push_back(content("a"));
    r.chunks.push_back(chat_event("{\"content\":\"z\"}", "\"length\""));
    r.chunks.push_back(usage(64, 32) + kDone);
    const Replayed got = replay(r);
    const RequestSample& s = got.sample;
    SCOPED_TRACE(field);
    ASSERT_TRUE(s.completed) << failure_reason_json(s.failure_reason);
    EXPECT_DOUBLE_EQ(*s.ttft_ms, ms_between(got.start, got.arrivals[1]));
    EXPECT_DOUBLE_EQ(*s.ttfa_ms, ms_between(got.start, got.arrivals[33]));
    EXPECT_EQ(s.itl_ms.size(), 63u);
    EXPECT_NEAR(*s.tpot_ms, 10.0, 1e-6);
    EXPECT_EQ(s.output_tokens, 64u);
    EXPECT_EQ(s.reasoning_tokens, 32u);
    EXPECT_EQ(s.answer_tokens, 32u);
    EXPECT_TRUE(s.saw_reasoning);
  }
}

TEST(TypedOutput, ReasoningCountedFromEventsWithoutUsageDetails) {
  Replay r;
  r.expected = 6;
  for (int i = 0; i < 4; ++i) r.chunks.push_back(reasoning("reasoning_content", "x"));
  r.chunks.push_back(content("a"));
  r.chunks.push_back(chat_event("{\"content\":\"b\"}", "\"length\"") + usage(6, std::nullopt) + kDone);
  const RequestSample s = replay(r).sample;
  ASSERT_TRUE(s.completed);
  EXPECT_EQ(s.reasoning_tokens, 4u);
  EXPECT_EQ(s.answer_tokens, 2u);
}

// A reply that spent every token thinking, and one that is a tool call, are completions.
TEST(TypedOutput, AllReasoningAndAllToolCallComplete) {
  Replay thinking;
  thinking.expected = 3;
  for (int i = 0; i < 2; ++i) thinking.chunks.push_back(reasoning("reasoning", "x"));
  thinking.chunks.push_back(chat_event("{\"reasoning\":\"y\"}", "\"length\"") + usage(3, 3) + kDone);
  const RequestSample t = replay(thinking).sample;
  EXPECT_TRUE(t.completed) << failure_reason_json(t.failure_reason);
  EXPECT_FALSE(t.ttfa_ms.has_value());
  EXPECT_EQ(t.reasoning_tokens, 3u);
  EXPECT_EQ(t.answer_tokens, 0u);

  Replay tool;
  tool.expected = 8;
  tool.chunks.push_back(chat_event(
      R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"get_weather","arguments":""}}]})"));
  tool.chunks.push_back(chat_event(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\""}}]})"));
  tool.chunks.push_back(chat_event(R"({"tool_calls":[{"index":0,"function":{"arguments":""}}]})"));
  tool.chunks.push_back(chat_event("{}", "\"tool_calls\"") + usage(3, std::nullopt) + kDone);
  const RequestSample c = replay(tool).sample;
  EXPECT_TRUE(c.completed) << failure_reason_json(c.failure_reason);
  EXPECT_TRUE(c.short_stop);
  EXPECT_TRUE(c.saw_tool_calls);
  EXPECT_EQ(c.itl_ms.size(), 1u) << "an empty arguments delta is not output";
  EXPECT_EQ(*c.ttfa_ms, *c.ttft_ms);
}

TEST(TypedOutput, EmptyAndNullReasoningAreNotOutput) {
  Replay r;
  r.expected = 1;
  r.chunks.push_back(chat_event(R"({"reasoning_content":""})") + chat_event(R"({"reasoning":null})") +
                     chat_event(R"({"tool_calls":[]})") + chat_event("{}", "\"stop\"") + kDone);
  EXPECT_EQ(replay(r).sample.failure_reason, Reason::EmptyResponse);
}

// One event carrying the same thought under both names (an engine in transition) is one event.
TEST(TypedOutput, BothReasoningNamesInOneEventCountOnce) {
  Replay r;
  r.expected = 2;
  r.chunks.push_back(chat_event(R"({"reasoning_content":"x","reasoning":"x"})"));
  r.chunks.push_back(chat_event(R"({"content":"a"})", "\"length\"") + kDone);
  const RequestSample s = replay(r).sample;
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.itl_ms.size(), 1u);
  EXPECT_EQ(s.reasoning_tokens, 1u);
}

std::string delta(std::string_view type, std::string_view text) {
  return typed(type, ",\"delta\":\"" + std::string(text) + "\"");
}

TEST(TypedOutput, ResponsesApiStream) {
  Replay r;
  r.expected = 4;
  r.gap = 5ms;
  r.chunks.push_back(typed("response.created", R"(,"response":{"status":"in_progress"})") +
                     typed("response.output_item.added", R"(,"item":{"type":"reasoning"})"));
  r.chunks.push_back(delta("response.reasoning_text.delta", "hm"));
  r.chunks.push_back(delta("response.reasoning_text.delta", "hm"));
  r.chunks.push_back(delta("response.output_text.delta", "a"));
  r.chunks.push_back(delta("response.output_text.delta", "b"));
  r.chunks.push_back(typed(
      "response.completed",
      R"(,"response":{"status":"completed","usage":{"input_tokens":7,"output_tokens":4,"output_tokens_details":{"reasoning_tokens":2}}})"));
  const Replayed got = replay(r);
  const RequestSample& s = got.sample;
  ASSERT_TRUE(s.completed) << failure_reason_json(s.failure_reason);
  EXPECT_DOUBLE_EQ(*s.ttft_ms, ms_between(got.start, got.arrivals[1]));
  EXPECT_DOUBLE_EQ(*s.ttfa_ms, ms_between(got.start, got.arrivals[3]));
  EXPECT_EQ(s.output_tokens, 4u);
  EXPECT_EQ(s.reasoning_tokens, 2u);
  EXPECT_EQ(s.prompt_tokens, 7u);
  EXPECT_EQ(s.itl_ms.size(), 3u);
}

TEST(TypedOutput, ResponsesApiEndings) {
  struct Case {
    const char* name;
    std::string final_event;
    bool completed;
    std::optional<Reason> reason;
  };
  const std::string usage2 = R"("usage":{"input_tokens":3,"output_tokens":2})";
  const Case cases[] = {
      {"stopped at max_output_tokens",
       typed("response.incomplete", R"(,"response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)" + usage2 + "}"),
       true, std::nullopt},
      {"stopped short", typed("response.completed", R"(,"response":{"status":"completed","usage":{"output_tokens":1}})"),
       true, std::nullopt},
      {"filtered", typed("response.incomplete", R"(,"response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"},)" + usage2 + "}"),
       false, Reason::InvalidCompletion},
      {"failed", typed("response.failed", R"(,"response":{"status":"failed","error":{"code":"server_error","message":"boom"}})"),
       false, Reason::EngineError},
      {"error event", typed("error", R"(,"code":"rate_limit","message":"slow down")"), false,
       Reason::EngineError},
  };
  for (const Case& c : cases) {
    Replay r;
    r.expected = 2;
    r.chunks.push_back(delta("response.output_text.delta", "a"));
    if (std::string(c.name) != "stopped short") r.chunks.push_back(delta("response.output_text.delta", "b"));
    r.chunks.push_back(c.final_event + delta("response.output_text.delta", "late"));
    const RequestSample s = replay(r).sample;
    EXPECT_EQ(s.completed, c.completed) << c.name;
    EXPECT_EQ(s.failure_reason, c.reason) << c.name;
    if (c.reason == Reason::EngineError) {
      EXPECT_NE(s.error_body.value_or("").find(':'), std::string::npos) << c.name;
    }
    EXPECT_LE(s.itl_ms.size(), 1u) << c.name << ": nothing is read after the final event";
  }
}

// An engine's error event before any output fails the request as the engine's error, with
// its message kept for the one line that says so.
TEST(TypedOutput, ChatErrorEventBeforeOutput) {
  Replay r;
  r.expected = 4;
  r.chunks.push_back(R"(data: {"error":{"message":"context length exceeded\nmore","code":400}})" "\n\n" + kDone);
  const RequestSample s = replay(r).sample;
  EXPECT_EQ(s.failure_reason, Reason::EngineError);
  EXPECT_TRUE(s.no_first_token);
  EXPECT_EQ(s.error_body, "400: context length exceeded");
}

TEST(TypedOutput, PointFiguresOnlyForTypedReplies) {
  auto sample = [](double ttft, std::optional<double> ttfa, std::uint32_t thinking) {
    RequestSample s;
    s.completed = true;
    s.ttft_ms = ttft;
    s.e2el_ms = ttft + 10;
    s.ttfa_ms = ttfa;
    s.output_tokens = 10;
    s.reasoning_tokens = thinking;
    s.answer_tokens = 10 - thinking;
    s.saw_reasoning = thinking > 0;
    return s;
  };
  const std::vector<RequestSample> plain = {sample(5, 5, 0), sample(6, 6, 0)};
  const jsonval::Json p = reduce_point(plain, 2, 1.0);
  EXPECT_FALSE(p.contains("p99_ttfa_ms"));
  EXPECT_FALSE(p.contains("mean_reasoning_tokens"));

  const std::vector<RequestSample> thinking = {sample(5, 50, 4), sample(6, std::nullopt, 10)};
  const jsonval::Json t = reduce_point(thinking, 2, 1.0);
  EXPECT_EQ(t["median_ttfa_ms"], 50.0);
  EXPECT_EQ(t["mean_reasoning_tokens"], 7.0);
}

TEST(Requests, ResponsesBodyAndOwnFields) {
  CompletionRequest chat = chat_request(
      "http://e", "m",
      jsonval::Json::array({{{"role", "user"},
                             {"content", jsonval::Json::array(
                                             {{{"type", "text"}, {"text", "hi"}},
                                              {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}})}}}),
      7);
  to_responses(chat, "http://e");
  EXPECT_EQ(chat.url, "http://e/v1/responses");
  EXPECT_EQ(chat.body["max_output_tokens"], 7);
  EXPECT_FALSE(chat.body.contains("max_tokens"));
  EXPECT_FALSE(chat.body.contains("messages"));
  EXPECT_FALSE(chat.body.contains("stream_options"));
  EXPECT_EQ(chat.body["input"][0]["content"][0]["type"], "input_text");
  EXPECT_EQ(chat.body["input"][0]["content"][1]["image_url"], "data:x");

  CompletionRequest plain = completion_request("http://e", "m", "hello", 3, false, {});
  to_responses(plain, "http://e");
  EXPECT_EQ(plain.body["input"], "hello");
  EXPECT_FALSE(plain.body.contains("prompt"));
  merge_fields(plain.body, {{"reasoning_effort", "low"}, {"temperature", 0.6}});
  EXPECT_EQ(plain.body["reasoning_effort"], "low");
  EXPECT_EQ(plain.body["temperature"], 0.6);
}

}  // namespace
}  // namespace tavrin::stream
