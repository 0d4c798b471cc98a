// Chat replies that think before they answer or answer with a tool call: the events, their
// usage, the engine's time to first answer, and the request headers it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/sim_engine.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;

// Checks chat replies that hold reasoning, an answer or a tool call, by reducing each stream to a
// string of letters plus its joined texts. chat_shape walks the data lines and hands each delta to
// kind_of, which sorts it into one part and adds its text to the shared ChatShape. Faults queued
// on the engine are used up one per request, in order, so a test must send its requests in the
// order it queued them. The later tests look at whole replies, timing statistics and recorded
// headers.
json chat_body(int max_tokens) {
  return {{"model", "m"},
          {"messages", json::array({{{"role", "user"}, {"content", "Hello there"}}})},
          {"max_tokens", max_tokens},
          {"ignore_eos", true},
          {"stream", true},
          {"stream_options", {{"include_usage", true}}}};
}

// A chat stream reduced to one letter per token event (R reasoning, A answer, T the tool
// call's opening delta, G its arguments), the tokens' texts by part and what ends it.
struct ChatShape {
  // One letter stands for an event, not a token: 6 tokens sent up to two at a time can read
  // "RRAA".
  std::string kinds;
  std::string reasoning_field;  // the member reasoning came in ("" when none)
  std::string reasoning, answer, arguments;
  // A list, so that a missing or a repeated finish reason shows up in the comparison.
  std::vector<std::string> finish_reasons;
  json usage;  // the usage object, null when none came
  bool done = false;
};

// Returns the event's letter, or 0 for a delta that carries no part, and appends the text to the
// matching member of s. Reasoning is tried first, then a tool call, then content.
char kind_of(const json& delta, ChatShape& s) {
  for (const char* field : {"reasoning_content", "reasoning"}) {
    if (!delta.contains(field)) continue;
    // One event may not mix reasoning with answer text; if it did, the early return would hide the
    // answer.
    EXPECT_FALSE(delta.contains("content")) << delta;
    s.reasoning_field = field;
    s.reasoning += delta[field].get<std::string>();
    return 'R';
  }
  if (delta.contains("tool_calls")) {
    const json& call = delta["tool_calls"][0];
    EXPECT_EQ(call["index"], 0);
    // The id marks the call's opening delta, which names the function and has empty arguments.
    // Later deltas hold argument text alone, so they fall through to 'G'.
    if (call.contains("id")) {
      EXPECT_EQ(call["type"], "function");
      EXPECT_EQ(call["function"]["name"], "get_weather");
      EXPECT_EQ(call["function"]["arguments"], "");
      return 'T';
    }
    s.arguments += call["function"]["arguments"].get<std::string>();
    return 'G';
  }
  if (delta.contains("content")) {
    s.answer += delta["content"].get<std::string>();
    return 'A';
  }
  return 0;
}

ChatShape chat_shape(const Fetched& f) {
  ChatShape s;
  for (const auto& line : data_lines(f.body)) {
    if (line == "[DONE]") {
      s.done = true;
      continue;
    }
    json e = json::parse(line);
    // Read before the check for empty choices, because the event that carries usage may have none.
    if (e.contains("usage")) s.usage = e["usage"];
    if (e["choices"].empty()) continue;
    const json& choice = e["choices"][0];
    if (choice.contains("delta")) {
      // A result of 0 adds no letter, so a closing delta without text leaves kinds unchanged.
      if (char k = kind_of(choice["delta"], s)) s.kinds += k;
    } else if (!choice["text"].get<std::string>().empty()) {
      // A plain completion has text where chat has a delta. It adds a letter, but its text is not
      // collected in answer.
      s.kinds += 'A';
    }
    // Events before the last have null here, which is not a string and so is not recorded.
    if (choice["finish_reason"].is_string()) s.finish_reasons.push_back(choice["finish_reason"]);
  }
  return s;
}

TEST(SimEngineReasoning, FaultsShapeReasoningAnswerAndToolCallEvents) {
  SimEngine engine({"--no-delay"});
  struct Case {
    const char* name;
    json fault;
    int max_tokens;
    std::string kinds;
    std::string field;
    std::string finish;  // "" for none
    json usage;          // expected usage, null for none
  };
  // The prompt "Hello there" counts as 3 tokens, so usage(5, 2) has a total of 8. A negative
  // reasoning count leaves the details out, while 0 keeps them with a zero, as when reasoning was
  // asked for but no token was sent.
  auto usage = [](int completion, int reasoning) {
    json u = {{"prompt_tokens", 3}, {"completion_tokens", completion}, {"total_tokens", 3 + completion}};
    if (reasoning >= 0) u["completion_tokens_details"] = {{"reasoning_tokens", reasoning}};
    return u;
  };
  // Reasoning, answer and call share one token budget. With a limit of 5, two reasoning tokens and
  // the call's opening delta leave two argument pieces: "RRTGG". Asking for 10 reasoning tokens
  // under a limit of 4 gives "RRRR" and no answer. A stream cut by end_after_tokens has no finish
  // reason, no usage and no [DONE].
  const std::vector<Case> cases = {
      {"plain answer", json::object(), 3, "AAA", "", "length", usage(3, -1)},
      {"reasoning then answer", {{"reasoning_tokens", 3}}, 6, "RRRAAA", "reasoning_content", "length", usage(6, 3)},
      {"the other field name", {{"reasoning_tokens", 2}, {"reasoning_field", "reasoning"}}, 4, "RRAA", "reasoning",
       "length", usage(4, 2)},
      {"all reasoning", {{"reasoning_tokens", 10}}, 4, "RRRR", "reasoning_content", "length", usage(4, 4)},
      {"no answer, no reasoning", {{"reasoning_tokens", 2}, {"tokens", 0}}, 4, "", "", "stop", usage(0, 0)},
      {"tool call", {{"tool_call", true}}, 4, "TGGG", "", "tool_calls", usage(4, -1)},
      {"reasoning then tool call", {{"reasoning_tokens", 2}, {"tool_call", true}}, 5, "RRTGG", "reasoning_content",
       "tool_calls", usage(5, 2)},
      {"tool call with a finish reason of its own", {{"tool_call", true}, {"finish_reason", "stop"}}, 3, "TGG", "",
       "stop", usage(3, -1)},
      // Several tokens per event never mix parts: 2+1 reasoning, then 2+1 answer.
      {"several tokens per event", {{"reasoning_tokens", 3}, {"tokens_per_event", 2}}, 6, "RRAA",
       "reasoning_content", "length", usage(6, 3)},
      {"cut inside the reasoning", {{"reasoning_tokens", 4}, {"end_after_tokens", 2}}, 6, "RR", "reasoning_content",
       "", json()},
      {"cut after the reasoning", {{"reasoning_tokens", 2}, {"end_after_tokens", 3}}, 6, "RRA", "reasoning_content",
       "", json()},
      {"usage on the finish event", {{"reasoning_tokens", 1}, {"finish_mode", "with_usage"}}, 2, "RA",
       "reasoning_content", "length", usage(2, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.push_faults(json::array({c.fault}));
    const Fetched f = fetch(engine.base_url() + "/v1/chat/completions", chat_body(c.max_tokens).dump());
    // A stream that is cut short still ends as a complete HTTP body, so curl reports success for
    // those cases too.
    ASSERT_EQ(f.code, CURLE_OK);
    const ChatShape s = chat_shape(f);
    EXPECT_EQ(s.kinds, c.kinds);
    EXPECT_EQ(s.reasoning_field, c.field);
    EXPECT_EQ(s.finish_reasons, c.finish.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.finish});
    EXPECT_EQ(s.usage, c.usage);
    // The end marker and the usage are expected together: both come, or neither does.
    EXPECT_EQ(s.done, !c.usage.is_null());
  }
  json stats = engine.stats();
  // The engine isn't reset between cases, so this is the sum over the table in order, 42 in all.
  // The cut streams add just the 2 and 3 tokens they sent, not their limit of 6.
  EXPECT_EQ(stats["tokens"], 3 + 6 + 4 + 4 + 0 + 4 + 5 + 3 + 6 + 2 + 3 + 2);
}

// Token texts run on across the parts, and the split into events does not change them.
TEST(SimEngineReasoning, PartsCarryTheReplysTextInOrder) {
  SimEngine engine({"--no-delay"});
  const std::string url = engine.base_url() + "/v1/chat/completions";
  // Taken before any fault is queued, this is the text that both later replies are compared with.
  const ChatShape plain = chat_shape(fetch(url, chat_body(8).dump()));
  engine.push_faults(json::array({{{"reasoning_tokens", 3}, {"tokens_per_event", 2}}}));
  const ChatShape thinking = chat_shape(fetch(url, chat_body(8).dump()));
  // Three reasoning tokens and five answer tokens joined must equal the eight plain ones.
  EXPECT_EQ(thinking.reasoning + thinking.answer, plain.answer);
  engine.push_faults(json::array({{{"reasoning_tokens", 3}, {"tool_call", true}}}));
  const ChatShape calling = chat_shape(fetch(url, chat_body(8).dump()));
  EXPECT_EQ(calling.reasoning, thinking.reasoning);
  // The call's opening delta takes the fourth token: its arguments are tokens 5 to 8.
  EXPECT_TRUE(plain.answer.ends_with(calling.arguments)) << calling.arguments;
  // Every string ends with the empty string, so without this the check above could pass with no
  // arguments.
  EXPECT_FALSE(calling.arguments.empty());
}

TEST(SimEngineReasoning, FlagsSetTheDefaultsCompletionsStayPlain) {
  SimEngine engine({"--no-delay", "--reasoning-tokens", "2", "--reasoning-field", "reasoning", "--tool-calls"});
  const std::string chat_url = engine.base_url() + "/v1/chat/completions";
  const ChatShape by_flags = chat_shape(fetch(chat_url, chat_body(4).dump()));
  EXPECT_EQ(by_flags.kinds, "RRTG");
  EXPECT_EQ(by_flags.reasoning_field, "reasoning");

  // An explicit 0 or false in a fault overrides the flag, for this request alone. The completion
  // below has no fault, so the flags are in force again and must still not affect it.
  engine.push_faults(json::array({{{"reasoning_tokens", 0}, {"tool_call", false}}}));
  const ChatShape overridden = chat_shape(fetch(chat_url, chat_body(4).dump()));
  EXPECT_EQ(overridden.kinds, "AAAA");
  EXPECT_FALSE(overridden.usage.contains("completion_tokens_details"));

  json completion = chat_body(4);
  // The completions endpoint takes a prompt in place of messages; the other members stay the same.
  completion.erase("messages");
  completion["prompt"] = "Hello there";
  const Fetched f = fetch(engine.base_url() + "/v1/completions", completion.dump());
  const ChatShape plain = chat_shape(f);
  EXPECT_EQ(plain.kinds, "AAAA");
  EXPECT_EQ(plain.finish_reasons, std::vector<std::string>{"length"});
  EXPECT_FALSE(plain.usage.contains("completion_tokens_details"));
  EXPECT_EQ(f.body.find("reasoning"), std::string::npos);
}

TEST(SimEngineReasoning, MistypedFaultValuesAreRefusedByKey) {
  SimEngine engine({"--no-delay"});
  // Each entry has a single bad member, so the first key of the object is the one the refusal must
  // name.
  const std::vector<json> bad = {{{"reasoning_tokens", -1}},   {{"reasoning_field", "thinking"}},
                                 {{"tool_call", "yes"}},       {{"responses_error", "boom"}},
                                 {{"error_after_tokens", 1.5}}};
  for (const json& fault : bad) {
    // Posted directly to the admin endpoint, so that the status and text of the refusal can be
    // read.
    const Fetched f = fetch(engine.base_url() + "/admin/faults", json{{"faults", {fault}}}.dump());
    EXPECT_EQ(f.status, 400) << fault;
    EXPECT_NE(f.body.find(fault.begin().key()), std::string::npos) << f.body;
  }
}

TEST(SimEngineReasoning, WholeChatReplyHoldsReasoningAndToolCall) {
  SimEngine engine({"--no-delay"});
  json body = chat_body(5);
  body["stream"] = false;
  // The first request below gets the tool call, the second gets reasoning followed by text.
  engine.push_faults(json::array({{{"reasoning_tokens", 2}, {"tool_call", true}}, {{"reasoning_tokens", 2}}}));
  json call = json::parse(fetch(engine.base_url() + "/v1/chat/completions", body.dump()).body);
  const json& message = call["choices"][0]["message"];
  EXPECT_EQ(call["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(message["content"].is_null());
  // Tokens 1 and 2 are the reasoning, token 3 opens the call and tokens 4 and 5 are its arguments.
  // In the second reply nothing opens a call, so tokens 3 to 5 are all answer text.
  EXPECT_EQ(message["reasoning_content"], " the engine");
  EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"], " tokens at");  // token 3 opened the call
  EXPECT_EQ(call["usage"]["completion_tokens"], 5);
  EXPECT_EQ(call["usage"]["completion_tokens_details"]["reasoning_tokens"], 2);

  json text = json::parse(fetch(engine.base_url() + "/v1/chat/completions", body.dump()).body);
  EXPECT_EQ(text["choices"][0]["message"]["content"], " streams tokens at");
  EXPECT_EQ(text["choices"][0]["finish_reason"], "length");
}

// The engine's truth: first token at the first event of any kind, first answer at the first
// answer or tool-call event, gaps between all events; /metrics counts reasoning tokens.
TEST(SimEngineReasoning, StatsTimeTheFirstAnswerApart) {
  // Started without --no-delay, since this test measures the pauses between events.
  SimEngine engine;
  const std::string url = engine.base_url() + "/v1/chat/completions";
  engine.push_faults(json::array({{{"reasoning_tokens", 4}, {"token_delay_ms", 20}},
                                  {{"reasoning_tokens", 8}, {"token_delay_ms", 1}},
                                  {{"reasoning_tokens", 2}, {"tool_call", true}, {"token_delay_ms", 1}}}));
  ASSERT_EQ(fetch(url, chat_body(8).dump()).code, CURLE_OK);
  json s = engine.stats();
  EXPECT_EQ(s["ttft_ms"]["count"], 1);
  EXPECT_EQ(s["ttfa_ms"]["count"], 1);
  // Eight events have seven gaps between them.
  EXPECT_EQ(s["itl_ms"]["count"], 7);
  EXPECT_NEAR(s["itl_ms"]["median"].get<double>(), 20.0, 5.0);
  // Four reasoning events, 20 ms apart, come before the first answer.
  const double lead = s["ttfa_ms"]["mean"].get<double>() - s["ttft_ms"]["mean"].get<double>();
  // The lead should be 4 * 20 = 80 ms; the range from 75 to 110 leaves room for timer jitter.
  EXPECT_GE(lead, 75.0);
  EXPECT_LT(lead, 110.0);

  ASSERT_EQ(fetch(url, chat_body(8).dump()).code, CURLE_OK);  // all reasoning: no answer
  ASSERT_EQ(fetch(url, chat_body(4).dump()).code, CURLE_OK);  // the call's opening delta answers
  s = engine.stats();
  // All three replies had a first token, but the second was reasoning to its limit, so just two
  // had a first answer. The token total is 8 + 8 + 4 = 20.
  EXPECT_EQ(s["ttft_ms"]["count"], 3);
  EXPECT_EQ(s["ttfa_ms"]["count"], 2);
  EXPECT_EQ(s["tokens"], 20);
  // The exact text matters: the counter is written as a decimal and labelled with the engine's
  // model name, not the "m" of the requests.
  EXPECT_NE(engine.get("/metrics").find("vllm:generation_tokens_total{model_name=\"sim-model\"} 20.0"),
            std::string::npos);
}

TEST(SimEngineReasoning, KeptRequestsShowTheirHeaders) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  FetchOptions options;
  // The names are sent in mixed case and recorded in lower case. X-Route is sent twice, and its
  // values are joined in sending order.
  options.headers = {"X-Tenant: blue", "X-Route: a", "X-Route: b"};
  ASSERT_EQ(fetch(engine.base_url() + "/v1/chat/completions", chat_body(2).dump(), options).status, 200);
  const json kept = json::parse(engine.get("/admin/requests"))["requests"];
  ASSERT_EQ(kept.size(), 1u);
  const json& headers = kept[0]["headers"];
  EXPECT_EQ(headers["x-tenant"], "blue");
  EXPECT_EQ(headers["x-route"], "a, b");
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(engine.port()));
  EXPECT_EQ(kept[0]["path"], "/v1/chat/completions");
}

}  // namespace
}  // namespace tavrin::testing
