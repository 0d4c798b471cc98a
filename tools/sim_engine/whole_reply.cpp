// Answers to requests without "stream": true, the whole reply in one JSON document.
#include "jsonval/jsonval.h"
#include "server.h"
#include "session.h"

namespace tavrin::sim_engine {

namespace {

// The reply's text by part: reasoning, then the answer or the tool call's arguments.
struct ReplyText {
  std::string reasoning;
  std::string answer;
};

// Joins the same token_text pieces, by index, that emit_event sends for a stream, so a given plan
// yields its text the same way in both modes.
ReplyText reply_text(const ReplyPlan& plan) {
  ReplyText t;
  for (std::uint32_t i = 0; i < plan.tokens; ++i) {
    const Part part = plan.part_at(i);
    if (part == Part::ToolCall) continue;  // the call's opening delta has no text
    (part == Part::Reasoning ? t.reasoning : t.answer) += token_text(i);
  }
  return t;
}

}  // namespace

// Serves Chat and Completions, which differ in where the text goes. The fault acts through
// plan_reply and the name of the reasoning field; its finish reason and cutoffs are not consulted.
void Session::reply_whole_completion(const CompletionRequest& r, const Fault& f) {
  const ReplyPlan plan = plan_reply(r, f, server_.config());
  const std::uint32_t n = plan.tokens;
  const ReplyText text = reply_text(plan);
  const std::uint64_t number = server_.next_stream_id();
  bool chat = r.endpoint == Endpoint::Chat;
  const char* finish = n >= r.max_tokens ? "length" : "stop";
  // A tool call outranks the length test: 16 tokens with max_tokens 16 give "length", but
  // "tool_calls" if the plan has a call.
  if (plan.tool_call) finish = "tool_calls";
  nlohmann::json choice = {{"index", 0}, {"finish_reason", finish}};
  if (chat) {
    choice["message"] = {{"role", "assistant"}, {"content", text.answer}};
    if (plan.report_reasoning) {
      // Follows the request for reasoning and not its amount, so the field is present with empty
      // text when the reply has zero tokens.
      choice["message"][f.reasoning_field.value_or(server_.config().reasoning_field)] = text.reasoning;
    }
    if (plan.tool_call) {
      // With a call, the answer text serves as its arguments, so the content set above is replaced
      // by null.
      choice["message"]["content"] = nullptr;
      choice["message"]["tool_calls"] = nlohmann::json::array(
          {{{"id", "call_" + std::to_string(number)},
            {"type", "function"},
            {"function", {{"name", r.tool_name.empty() ? std::string(kToolName) : r.tool_name}, {"arguments", text.answer}}}}});
    }
  } else {
    choice["text"] = text.answer;
  }
  // Reasoning tokens are already part of completion_tokens and are not added again. The total is
  // summed in 64 bits because two 32-bit counts could overflow.
  nlohmann::json usage = {{"prompt_tokens", r.prompt_tokens},
                          {"completion_tokens", n},
                          {"total_tokens", std::uint64_t{r.prompt_tokens} + n}};
  if (plan.report_reasoning) usage["completion_tokens_details"] = {{"reasoning_tokens", plan.reasoning}};
  nlohmann::json doc = {{"id", (chat ? "chatcmpl-" : "cmpl-") + std::to_string(number)},
                        {"object", chat ? "chat.completion" : "text_completion"},
                        {"model", r.model},
                        {"choices", nlohmann::json::array({choice})},
                        {"usage", std::move(usage)}};
  reply(200, "application/json", jsonval::dump_compact(doc));
}

// Builds the document with the writer used for streams: it is fed one delta per token, its last
// item is closed, and response() then returns the whole. The order matters, as response() reports
// what was gathered before it.
void Session::reply_whole_response(const CompletionRequest& r, const Fault& f) {
  const ReplyPlan plan = plan_reply(r, f, server_.config());
  EventStyle style;
  style.model = r.model;
  style.created = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  ResponsesWriter writer(style, server_.next_stream_id());
  std::string events;  // the stream's events are not sent: the writer only gathers the items
  for (std::uint32_t i = 0; i < plan.tokens; ++i) writer.delta(events, plan.part_at(i), token_text(i));
  writer.close_item(events);
  // Only the length decides here, with or without a tool call: 16 tokens at max_tokens 16 are
  // "incomplete", 10 are "completed".
  const auto end = plan.tokens >= r.max_tokens ? ResponseEnd::Incomplete : ResponseEnd::Completed;
  const ResponseUsage usage{r.prompt_tokens, plan.tokens, plan.reasoning};
  auto doc = writer.response(end == ResponseEnd::Incomplete ? "incomplete" : "completed", end, usage);
  reply(200, "application/json", doc.dump());
}

// Builds the content blocks in plan order: thinking if there is any, then either a tool call or
// the text.
void Session::reply_whole_message(const CompletionRequest& r, const Fault& f) {
  const ReplyPlan plan = plan_reply(r, f, server_.config());
  const ReplyText text = reply_text(plan);
  const std::uint64_t number = server_.next_stream_id();
  nlohmann::json content = nlohmann::json::array();
  if (!text.reasoning.empty()) content.push_back({{"type", "thinking"}, {"thinking", text.reasoning}, {"signature", "sim"}});
  // The tool call takes the place of the text block, and the answer text becomes its "query"
  // input.
  if (plan.tool_call) {
    content.push_back({{"type", "tool_use"},
                       {"id", "toolu_" + std::to_string(number)},
                       {"name", r.tool_name.empty() ? std::string(kToolName) : r.tool_name},
                       {"input", {{"query", text.answer}}}});
  } else {
    // Added even when the text is empty, so a reply without a tool call still has a text block.
    content.push_back({{"type", "text"}, {"text", text.answer}});
  }
  // Tested in this order, so a tool call that also uses up max_tokens reports "tool_use" and not
  // "max_tokens".
  const char* stop = plan.tool_call ? "tool_use" : plan.tokens >= r.max_tokens ? "max_tokens" : "end_turn";
  nlohmann::json doc = {{"id", "msg_" + std::to_string(number)},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", r.model},
                        {"content", std::move(content)},
                        {"stop_reason", stop},
                        {"stop_sequence", nullptr},
                        {"usage", {{"input_tokens", r.prompt_tokens}, {"output_tokens", plan.tokens}}}};
  reply(200, "application/json", jsonval::dump_compact(doc));
}

}  // namespace tavrin::sim_engine
