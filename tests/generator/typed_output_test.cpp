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

// Both arguments are pasted in as raw JSON, so a finish reason has to bring its own quotes
// ("\"length\"") while the default is a bare null. The blank line at the end closes the event.
std::string chat_event(std::string_view delta, std::string_view finish = "null") {
  return "data: {\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
         ",\"finish_reason\":" + std::string(finish) + "}]}\n\n";
}
// The text is not escaped on its way into the JSON, so callers pass only text that needs no
// escaping.
std::string reasoning(std::string_view field, std::string_view text) {
  return chat_event("{\"" + std::string(field) + "\":\"" + std::string(text) + "\"}");
}
std::string content(std::string_view text) {
  return chat_event("{\"content\":\"" + std::string(text) + "\"}");
}
// The choices are empty, so this event reports counts and carries no output. Without a thinking
// count the details object is left out altogether, which makes the reader find the reasoning share
// by itself.
std::string usage(std::uint32_t completion, std::optional<std::uint32_t> thinking) {
  std::string details;
  if (thinking) {
    details = ",\"completion_tokens_details\":{\"reasoning_tokens\":" + std::to_string(*thinking) + "}";
  }
  return "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":" +
         std::to_string(completion) + details + "}}\n\n";
}
// The rest is pasted straight after the type member, so it must begin with a comma or be empty.
std::string typed(std::string_view type, std::string_view rest = "") {
  return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) + "\"" +
         std::string(rest) + "}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";

// Each chunk arrives `gap` after the previous one, stamped with its arrival instant.
struct Replay {
  // One string is one on_body call with one stamp. Events joined in a string therefore share their
  // arrival instant, and the string's index is also its index in Replayed::arrivals.
  std::vector<std::string> chunks;
  // The token count the reader is told to expect; a reply may stop below it and still be complete.
  std::uint32_t expected = 0;
  // Left at zero, all chunks carry the start instant, which is enough for tests that look only at
  // counts and outcomes.
  std::chrono::milliseconds gap{0};
};

struct Replayed {
  RequestSample sample;
  Clock::time_point start;
  std::vector<Clock::time_point> arrivals;
};

// Nothing sleeps here: the stamps are computed from the start and the gap, so the latencies can be
// checked exactly and a long reply takes no real time. The order is that of a real response, with
// the head first, then the body, then the end.
Replayed replay(const Replay& r) {
  // Declared before the reader that is given it, and so destroyed after it.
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
  // Every replay ends the same way, with the body over. Whether the sample is complete, empty or
  // interrupted thus depends on the events that came before.
  out.sample = reader.finish(StreamEnd::BodyEnded);
  return out;
}

// The earlier instant goes first; swapped arguments give a negative figure.
double ms_between(Clock::time_point a, Clock::time_point b) { return duration_ms(b - a); }

// 32 reasoning events, then 32 answer events, 10 ms apart: the first token is the first
// thought, the first answer the 33rd event, every gap counts, and the time per token divides
// by all 64 tokens.
TEST(TypedOutput, ReasoningThenAnswerInEitherField) {
  for (const char* field : {"reasoning_content", "reasoning"}) {
    Replay r;
    r.expected = 64;
    r.gap = 10ms;
    // A role with null content is not output. It takes index 0, so the thoughts are chunks 1 to 32
    // and the answers 33 to 64.
    r.chunks.push_back(chat_event("{\"role\":\"assistant\",\"content\":null}"));
    for (int i = 0; i < 32; ++i) r.chunks.push_back(reasoning(field, "hm"));
    for (int i = 0; i < 31; ++i) r.chunks.push_back(content("a"));
    r.chunks.push_back(chat_event("{\"content\":\"z\"}", "\"length\""));
    // The usage report comes 10 ms after the last token and must not stretch any latency.
    r.chunks.push_back(usage(64, 32) + kDone);
    const Replayed got = replay(r);
    const RequestSample& s = got.sample;
    SCOPED_TRACE(field);
    ASSERT_TRUE(s.completed) << failure_reason_json(s.failure_reason);
    EXPECT_DOUBLE_EQ(*s.ttft_ms, ms_between(got.start, got.arrivals[1]));
    EXPECT_DOUBLE_EQ(*s.ttfa_ms, ms_between(got.start, got.arrivals[33]));
    EXPECT_EQ(s.itl_ms.size(), 63u);
    // The first token is stamped at 20 ms and the last at 650 ms, so (650 - 20) / 63 gaps = 10 ms.
    // Ending at the usage chunk's 660 ms would give about 10.16.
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
  // The last token, the usage and the end marker arrive in one chunk, so the reader has to take
  // several events from a single call. The usage gives 6 tokens without a split; the four
  // reasoning events stand for 4 of them, which leaves 2 for the answer.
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
  // No answer ever began, so the time to it is absent, not zero.
  EXPECT_FALSE(t.ttfa_ms.has_value());
  EXPECT_EQ(t.reasoning_tokens, 3u);
  EXPECT_EQ(t.answer_tokens, 0u);

  Replay tool;
  // Eight tokens are expected and the usage reports 3. The finish reason "tool_calls" makes this a
  // short stop and not a failure.
  tool.expected = 8;
  // The opening piece counts as output although its arguments are empty, since it names the
  // function. With the piece that holds "{\"city\"" that makes two output events and so one gap.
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
  // A tool call belongs to the answer, so here the first token is also the first answer.
  EXPECT_EQ(*c.ttfa_ms, *c.ttft_ms);
}

TEST(TypedOutput, EmptyAndNullReasoningAreNotOutput) {
  Replay r;
  r.expected = 1;
  // The stream ends properly, with a finish reason and the end marker, so the missing output is
  // the one thing left to fail it. An empty string, a null and an empty array are each tried.
  r.chunks.push_back(chat_event(R"({"reasoning_content":""})") + chat_event(R"({"reasoning":null})") +
                     chat_event(R"({"tool_calls":[]})") + chat_event("{}", "\"stop\"") + kDone);
  EXPECT_EQ(replay(r).sample.failure_reason, Reason::EmptyResponse);
}

// One event carrying the same thought under both names (an engine in transition) is one event.
TEST(TypedOutput, BothReasoningNamesInOneEventCountOnce) {
  Replay r;
  r.expected = 2;
  r.chunks.push_back(chat_event(R"({"reasoning_content":"x","reasoning":"x"})"));
  // There is no usage report, so the counts come from the events alone; taking both names for
  // separate thoughts would give 2 reasoning tokens and a second gap.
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
  // Neither of these events carries output, so the first token is the chunk at index 1.
  r.chunks.push_back(typed("response.created", R"(,"response":{"status":"in_progress"})") +
                     typed("response.output_item.added", R"(,"item":{"type":"reasoning"})"));
  r.chunks.push_back(delta("response.reasoning_text.delta", "hm"));
  r.chunks.push_back(delta("response.reasoning_text.delta", "hm"));
  r.chunks.push_back(delta("response.output_text.delta", "a"));
  r.chunks.push_back(delta("response.output_text.delta", "b"));
  // This event both reports the counts and ends the stream; no [DONE] follows. The 4 output tokens
  // include the 2 for reasoning.
  r.chunks.push_back(typed(
      "response.completed",
      R"(,"response":{"status":"completed","usage":{"input_tokens":7,"output_tokens":4,"output_tokens_details":{"reasoning_tokens":2}}})"));
  const Replayed got = replay(r);
  const RequestSample& s = got.sample;
  ASSERT_TRUE(s.completed) << failure_reason_json(s.failure_reason);
  EXPECT_DOUBLE_EQ(*s.ttft_ms, ms_between(got.start, got.arrivals[1]));
  // The chunks are 5 ms apart, so the first token comes at 10 ms and the first answer, at index 3,
  // at 20 ms.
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
  // An incomplete response is judged by its reason: reaching the token limit is a completion,
  // while a content filter is not, even with the same usage. A failed response and a bare error
  // event both count as the engine's error.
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
    // The short case reports one output token, so it sends one delta to agree with that, below the
    // 2 expected.
    if (std::string(c.name) != "stopped short") r.chunks.push_back(delta("response.output_text.delta", "b"));
    // The late delta sits in the same chunk as the final event, so the reader must stop inside the
    // chunk and not just refuse later ones.
    r.chunks.push_back(c.final_event + delta("response.output_text.delta", "late"));
    const RequestSample s = replay(r).sample;
    EXPECT_EQ(s.completed, c.completed) << c.name;
    EXPECT_EQ(s.failure_reason, c.reason) << c.name;
    if (c.reason == Reason::EngineError) {
      // Only the colon between the code and the message is looked for. A missing body becomes an
      // empty text, which fails the check without reading an absent value.
      EXPECT_NE(s.error_body.value_or("").find(':'), std::string::npos) << c.name;
    }
    // Two deltas make one gap and the short case makes none; a late delta that was read would add
    // one more to the two-delta cases.
    EXPECT_LE(s.itl_ms.size(), 1u) << c.name << ": nothing is read after the final event";
  }
}

// A Messages API event: its "event:" line and its data, the same type in both.
std::string message_event(std::string_view type, std::string_view rest = "") {
  return typed(type, rest);
}
// The member that holds the text changes with the kind, for example "thinking" under
// thinking_delta but "partial_json" under input_json_delta, so both are passed. The text goes in
// unescaped.
std::string block_delta(std::string_view kind, std::string_view member, std::string_view text) {
  return message_event("content_block_delta", R"(,"index":0,"delta":{"type":")" + std::string(kind) +
                                                  R"(",")" + std::string(member) + R"(":")" +
                                                  std::string(text) + "\"}");
}
// The stop reason and the final count come in message_delta, and message_stop then closes the
// stream. They are joined so that a test can put more events behind them in the same chunk.
std::string message_end(std::string_view stop, std::uint32_t output) {
  return message_event("message_delta", R"(,"delta":{"stop_reason":")" + std::string(stop) +
                                            R"(","stop_sequence":null},"usage":{"output_tokens":)" +
                                            std::to_string(output) + "}") +
         message_event("message_stop");
}

// Thinking, then a tool call (its block's start and its argument pieces), then text: every
// kind is output, the counts are message_start's input (cached tokens included) and
// message_delta's output (not the start's provisional output count), and message_stop ends
// the stream.
TEST(TypedOutput, MessagesApiStream) {
  Replay r;
  r.expected = 6;
  r.gap = 5ms;
  // Input tokens are 2 fresh plus 7 from the cache, the 9 checked below. A thinking block that
  // opens empty and a ping are not output, so the first token is at index 1.
  r.chunks.push_back(message_event("message_start", R"(,"message":{"id":"msg_1","usage":{"input_tokens":2,"cache_read_input_tokens":7,"output_tokens":1}})") +
                     message_event("content_block_start", R"(,"index":0,"content_block":{"type":"thinking","thinking":""})") +
                     message_event("ping"));
  r.chunks.push_back(block_delta("thinking_delta", "thinking", "hm"));
  // The signature and the block's end follow the second thought in this chunk and add no output
  // event.
  r.chunks.push_back(block_delta("thinking_delta", "thinking", "hm") +
                     block_delta("signature_delta", "signature", "sig") +
                     message_event("content_block_stop", R"(,"index":0)"));
  // A tool block's start already counts as output and as the first answer, which puts the time to
  // the first answer at index 3.
  r.chunks.push_back(message_event("content_block_start",
                                   R"(,"index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}})"));
  // The empty piece is skipped and "[1" counts, so the chunk yields one output event.
  r.chunks.push_back(block_delta("input_json_delta", "partial_json", "") +
                     block_delta("input_json_delta", "partial_json", "[1"));
  r.chunks.push_back(block_delta("text_delta", "text", "a"));
  r.chunks.push_back(block_delta("text_delta", "text", "b") + message_end("end_turn", 6) +
                     block_delta("text_delta", "text", "late"));
  const Replayed got = replay(r);
  const RequestSample& s = got.sample;
  ASSERT_TRUE(s.completed) << failure_reason_json(s.failure_reason);
  EXPECT_DOUBLE_EQ(*s.ttft_ms, ms_between(got.start, got.arrivals[1]));
  EXPECT_DOUBLE_EQ(*s.ttfa_ms, ms_between(got.start, got.arrivals[3]));
  EXPECT_EQ(s.output_tokens, 6u);
  EXPECT_EQ(s.prompt_tokens, 9u);
  // The usage gives no split for reasoning, so this is the number of thinking deltas.
  EXPECT_EQ(s.reasoning_tokens, 2u);
  EXPECT_TRUE(s.saw_reasoning);
  EXPECT_TRUE(s.saw_tool_calls);
  // The six output events are two thoughts, the tool block's start, one argument piece and two
  // texts, which leaves five gaps.
  EXPECT_EQ(s.itl_ms.size(), 5u) << "an empty partial_json is not output, nor anything after message_stop";
}

// How a message ends: its stop reason read in the other APIs' words, an error event (named by
// its type and message, however the data is laid out), and a stream cut before message_stop.
TEST(TypedOutput, MessagesApiEndings) {
  struct Case {
    const char* name;
    std::string tail;
    bool completed;
    std::optional<Reason> reason;
    // The exact error text to expect; rows that leave it empty do not check the error body.
    std::string error;
  };
  // Both max_tokens and tool_use complete, the second even with 1 token of the 2 expected, while a
  // refusal fails although the count is reached. From the error message only the first line is
  // kept, so "Overloaded\nretry" becomes "Overloaded".
  const Case cases[] = {
      {"max_tokens", message_end("max_tokens", 2), true, std::nullopt, ""},
      {"tool_use, short", message_end("tool_use", 1), true, std::nullopt, ""},
      {"refusal", message_end("refusal", 2), false, Reason::InvalidCompletion, ""},
      {"error event", message_event("error", R"(,"error":{"type":"overloaded_error","message":"Overloaded\nretry"})"), false,
       Reason::EngineError, "overloaded_error: Overloaded"},
      {"error event named by its line only",
       "event: error\ndata: {\"error\":{\"type\":\"api_error\",\"message\":\"boom\"}}\n\n", false, Reason::EngineError,
       "api_error: boom"},
      {"no message_stop", "", false, Reason::ConnectionInterrupted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r;
    r.expected = 2;
    r.chunks.push_back(block_delta("text_delta", "text", "a"));
    // With an empty tail both expected tokens arrive and the body ends, yet the request counts as
    // interrupted: the token count does not stand in for message_stop.
    r.chunks.push_back(block_delta("text_delta", "text", "b") + c.tail);
    const RequestSample s = replay(r).sample;
    EXPECT_EQ(s.completed, c.completed);
    EXPECT_EQ(s.failure_reason, c.reason);
    if (!c.error.empty()) {
      EXPECT_EQ(s.error_body, c.error);
    }
  }
}

// A typed event's data names its type; the "event:" line is read only for the Messages API's
// names, so a chat stream that labels its events "message" reads as it always did.
TEST(TypedOutput, MessagesEventLinesNameOnlyTheirOwnEvents) {
  Replay r;
  r.expected = 1;
  // The data has no type of its own at the top level, only the one inside the delta, so the event
  // line is all that names this event.
  r.chunks.push_back("event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n" +
                     message_end("end_turn", 1));
  EXPECT_TRUE(replay(r).sample.completed);

  Replay chat;
  chat.expected = 1;
  // There is no blank line after "event: message", so it labels the chat data that follows and is
  // not an event of its own.
  chat.chunks.push_back("event: message\n" + chat_event("{\"content\":\"a\"}", "\"length\"") + kDone);
  EXPECT_TRUE(replay(chat).sample.completed);
}

// An engine's error event before any output fails the request as the engine's error, with
// its message kept for the one line that says so.
TEST(TypedOutput, ChatErrorEventBeforeOutput) {
  Replay r;
  r.expected = 4;
  // Inside the raw literal \n is a JSON escape within the message; the ordinary literal after it
  // supplies the real line breaks that end the event. The [DONE] behind it must not turn the error
  // into an empty response.
  r.chunks.push_back(R"(data: {"error":{"message":"context length exceeded\nmore","code":400}})" "\n\n" + kDone);
  const RequestSample s = replay(r).sample;
  EXPECT_EQ(s.failure_reason, Reason::EngineError);
  EXPECT_TRUE(s.no_first_token);
  // A numeric code is written out in front, and the message is cut at its first line break.
  EXPECT_EQ(s.error_body, "400: context length exceeded");
}

TEST(TypedOutput, PointFiguresOnlyForTypedReplies) {
  // The thinking count must not exceed the 10 output tokens, or the unsigned subtraction for the
  // answer tokens wraps around.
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
  // Plain replies do have a time to the first answer, equal to the first token's, but without
  // reasoning the extra figures are left out of the point.
  const std::vector<RequestSample> plain = {sample(5, 5, 0), sample(6, 6, 0)};
  const jsonval::Json p = reduce_point(plain, 2, 1.0);
  EXPECT_FALSE(p.contains("p99_ttfa_ms"));
  EXPECT_FALSE(p.contains("mean_reasoning_tokens"));

  // The second reply spent all 10 tokens thinking and has no first answer, so the median is taken
  // over the 50 alone. The reasoning mean uses both replies: (4 + 10) / 2 = 7.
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
  // The request is rewritten in place. The base URL is passed again because the endpoint changes
  // along with the body.
  to_responses(chat, "http://e");
  EXPECT_EQ(chat.url, "http://e/v1/responses");
  EXPECT_EQ(chat.body["max_output_tokens"], 7);
  EXPECT_FALSE(chat.body.contains("max_tokens"));
  // The messages move to "input" and max_tokens becomes max_output_tokens; the old names must be
  // gone, not sent beside the new ones.
  EXPECT_FALSE(chat.body.contains("messages"));
  EXPECT_FALSE(chat.body.contains("stream_options"));
  EXPECT_EQ(chat.body["input"][0]["content"][0]["type"], "input_text");
  // The image's nested {"url": ...} object is flattened to the bare string.
  EXPECT_EQ(chat.body["input"][0]["content"][1]["image_url"], "data:x");

  CompletionRequest plain = completion_request("http://e", "m", "hello", 3, false, {});
  to_responses(plain, "http://e");
  // A bare prompt stays a plain string and is not wrapped in a message.
  EXPECT_EQ(plain.body["input"], "hello");
  EXPECT_FALSE(plain.body.contains("prompt"));
  // completion_request sets temperature to 0, so this shows a given field replacing a built-in
  // one, while reasoning_effort is simply added.
  merge_fields(plain.body, {{"reasoning_effort", "low"}, {"temperature", 0.6}});
  EXPECT_EQ(plain.body["reasoning_effort"], "low");
  EXPECT_EQ(plain.body["temperature"], 0.6);
}

// The Messages API's body: the prompt as a user message, system messages as "system", image
// parts as image blocks; its headers: the version, and the key as x-api-key beside the bearer.
TEST(Requests, MessagesBodyAndHeaders) {
  CompletionRequest chat = chat_request(
      "http://e", "m",
      jsonval::Json::array({{{"role", "system"}, {"content", "Be brief."}},
                            {{"role", "user"},
                             {"content", jsonval::Json::array(
                                             {{{"type", "text"}, {"text", "hi"}},
                                              {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}}}},
                                              {{"type", "image_url"}, {"image_url", {{"url", "https://x/y.png"}}}}})}}}),
      7);
  to_messages(chat, "http://e");
  EXPECT_EQ(chat.url, "http://e/v1/messages");
  EXPECT_EQ(chat.body["max_tokens"], 7);
  EXPECT_EQ(chat.body["stream"], true);
  EXPECT_EQ(chat.body["system"], "Be brief.");
  EXPECT_FALSE(chat.body.contains("stream_options"));
  // The system message is lifted out of the list, so only the user's message is left.
  ASSERT_EQ(chat.body["messages"].size(), 1u);
  const jsonval::Json& content = chat.body["messages"][0]["content"];
  EXPECT_EQ(content[0], (jsonval::Json{{"type", "text"}, {"text", "hi"}}));
  // The data URL is taken apart: image/png from before ";base64," is the media type, and what
  // follows the comma is the data. An ordinary https address stays whole, as a source of type
  // "url".
  EXPECT_EQ(content[1]["source"],
            (jsonval::Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", "QUJD"}}));
  EXPECT_EQ(content[2]["source"], (jsonval::Json{{"type", "url"}, {"url", "https://x/y.png"}}));

  CompletionRequest plain = completion_request("http://e", "m", "hello", 3, false, {});
  to_messages(plain, "http://e");
  EXPECT_FALSE(plain.body.contains("prompt"));
  // Parsed JSON is compared, so the order of the keys in the literal does not matter.
  EXPECT_EQ(plain.body["messages"], jsonval::Json::parse(R"([{"content":"hello","role":"user"}])"));

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The headers are compared as a list, so their order counts too. Without a key only the version
  // header remains, and the chat API adds none even when it has a key.
  EXPECT_EQ(api_headers(Api::Messages, "sk-1"),
            (Headers{{"anthropic-version", "2023-06-01"}, {"x-api-key", "sk-1"}}));
  EXPECT_EQ(api_headers(Api::Messages, ""), (Headers{{"anthropic-version", "2023-06-01"}}));
  EXPECT_TRUE(api_headers(Api::Chat, "sk-1").empty());
  EXPECT_EQ(parse_api("messages"), Api::Messages);
}

}  // namespace
}  // namespace tavrin::stream
