/*
 * Writes the server-sent events of a chat or text completion stream by joining JSON fragments. The
 * constructor builds the parts that stay the same for a whole stream, and the event methods append
 * them to the caller's buffer around the changing text, finish reason and counts. Those pieces are
 * spliced in unescaped, so text must already be fit for a JSON string and a finish reason must
 * already be a JSON value.
 */
#include "events.h"

#include <array>

#include <nlohmann/json.hpp>

namespace tavrin::sim_engine {

namespace {

// Most entries carry their own leading space, so joined tokens read as prose. None needs JSON
// escaping, and a new entry must not either if it is to pass through content().
constexpr std::array<std::string_view, 32> kWords = {
    " the",   " engine", " streams", " tokens",  " at",     " a",       " steady", " pace",
    " while", " the",    " batch",   " grows",   " and",    " each",    " step",   " costs",
    " more",  " time",   ",",        " so",      " latency", " rises",  " with",   " load",
    " until", " the",    " cache",   " is",      " full",   " again",   ".",       " Then"};

}  // namespace

// Wraps around, so any index is valid: 32 gives " the" again, like 0.
std::string_view token_text(std::uint64_t index) { return kWords[index % kWords.size()]; }

// Returns the reason with its quotes, ready to splice in; an event without a reason takes the bare
// word null instead.
std::string finish_json(std::string_view reason) { return nlohmann::json(std::string(reason)).dump(); }

// The fragments are deliberately unbalanced: head_ opens the event object, each opening part stops
// inside a string, and each closing part stops just before the finish value. Text completions
// return early, leaving the chat-only fragments unset.
EventWriter::EventWriter(const EventStyle& style) : style_(style) {
  bool chat = style.endpoint == Endpoint::Chat;
  head_ = std::string("{\"id\":") + nlohmann::json(style.id).dump() + ",\"object\":\"" +
          (chat ? "chat.completion.chunk" : "text_completion") +
          "\",\"created\":" + std::to_string(style.created) +
          ",\"model\":" + nlohmann::json(style.model).dump() + ",\"choices\":";
  text_open_ = chat ? "[{\"index\":0,\"delta\":{\"content\":\"" : "[{\"index\":0,\"text\":\"";
  text_close_ = chat ? "\"},\"logprobs\":null,\"finish_reason\":" : "\",\"logprobs\":null,\"finish_reason\":";
  if (!chat) return;
  reasoning_open_ = "[{\"index\":0,\"delta\":{" + nlohmann::json(style.reasoning_field).dump() + ":\"";
  tool_call_ = "[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":" +
               nlohmann::json(style.call_id).dump() + ",\"type\":\"function\",\"function\":{\"name\":" +
               nlohmann::json(style.tool_name).dump() + ",\"arguments\":\"\"}}]},\"logprobs\":null,\"finish_reason\":";
  arguments_open_ = "[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"";
  arguments_close_ = "\"}}]},\"logprobs\":null,\"finish_reason\":";
}

void EventWriter::open(std::string& out) const {
  if (style_.noise) {
    out += "event: message";
    out += eol();
    out += "id: 7";
    out += eol();
  }
  out += "data: ";
}

// The first line end finishes the data line and the second makes the blank line that dispatches
// the event. The noise is a comment and spare blank lines, which a conforming parser ignores.
void EventWriter::close(std::string& out) const {
  out += eol();
  out += eol();
  if (style_.noise) {
    out += ": keep-alive comment";
    out += eol();
    out += eol();
    out += eol();
  }
}

void EventWriter::role(std::string& out) const {
  open(out);
  out += head_;
  out += "[{\"index\":0,\"delta\":{\"role\":\"assistant\"},\"logprobs\":null,\"finish_reason\":null}]}";
  close(out);
}

void EventWriter::content(std::string& out, std::string_view text, std::string_view finish,
                          Part part) const {
  open(out);
  out += head_;
  // Outside chat the part is ignored and everything goes out as plain text.
  if (style_.endpoint != Endpoint::Chat || part == Part::Answer) {
    out += text_open_;
    out += text;
    out += text_close_;
  } else if (part == Part::Reasoning) {
    out += reasoning_open_;
    out += text;
    out += text_close_;
  } else if (part == Part::ToolCall) {
    // This fragment is already complete with empty arguments, so text is not used here.
    out += tool_call_;
  } else {
    out += arguments_open_;
    out += text;
    out += arguments_close_;
  }
  out += finish;
  out += "}]}";
  close(out);
}

void EventWriter::finish_only(std::string& out, std::string_view finish) const {
  open(out);
  out += head_;
  out += style_.endpoint == Endpoint::Chat ? "[{\"index\":0,\"delta\":{}" : "[{\"index\":0,\"text\":\"\"";
  out += ",\"logprobs\":null,\"finish_reason\":";
  out += finish;
  out += "}]}";
  close(out);
}

void EventWriter::usage(std::string& out, std::uint32_t prompt, std::uint32_t completion,
                        std::string_view finish, std::optional<std::uint32_t> reasoning) const {
  open(out);
  out += head_;
  // Compares with the JSON word, not an empty string: null means no reason travels here, and
  // choices is an empty list.
  if (finish == "null") {
    out += "[]";
  } else {
    out += style_.endpoint == Endpoint::Chat ? "[{\"index\":0,\"delta\":{}" : "[{\"index\":0,\"text\":\"\"";
    out += ",\"logprobs\":null,\"finish_reason\":";
    out += finish;
    out += "}]";
  }
  out += ",\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"completion_tokens\":" + std::to_string(completion) +
         ",\"total_tokens\":" + std::to_string(std::uint64_t{prompt} + completion);
  if (reasoning) {
    out += ",\"completion_tokens_details\":{\"reasoning_tokens\":" + std::to_string(*reasoning) + "}";
  }
  out += "}}";
  close(out);
}

void EventWriter::done(std::string& out) const { data_line(out, "[DONE]"); }

void EventWriter::data_line(std::string& out, std::string_view payload) const {
  open(out);
  out += payload;
  close(out);
}

}  // namespace tavrin::sim_engine
