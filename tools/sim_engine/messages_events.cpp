/*
 * Writes the events of one message into the caller's buffer and returns how many it appended. The
 * calls go start, then delta for each token, then finish; delta opens and closes content blocks by
 * itself when the kind of token changes. The index, the open flag and the current part are the
 * state that carries a block from one call to the next, so one writer serves one stream.
 */
#include "messages_events.h"

#include <utility>

namespace tavrin::sim_engine {

namespace {

using Ordered = nlohmann::ordered_json;

// The tool call's arguments are one member whose string value is the call's token texts.
constexpr std::string_view kArgumentsOpen = "{\"query\": \"";
// Closes both the string value and the object that kArgumentsOpen began.
constexpr std::string_view kArgumentsClose = "\"}";

}  // namespace

std::string stop_reason_for(std::string_view finish) {
  if (finish == "length") return "max_tokens";
  if (finish == "stop") return "end_turn";
  if (finish == "tool_calls") return "tool_use";
  return std::string(finish);
}

MessagesWriter::MessagesWriter(const EventStyle& style, std::uint64_t number)
    : style_(style), number_(std::to_string(number)) {}

void MessagesWriter::event(std::string_view type, const Ordered& payload, std::string& out) const {
  const std::string_view eol = style_.crlf ? "\r\n" : "\n";
  out += "event: ";
  out += type;
  out += eol;
  out += "data: ";
  out += payload.dump();
  out += eol;
  out += eol;
  // The comment and the spare blank lines carry no data, and they are not included in the returned
  // event counts.
  if (style_.noise) {
    out += ": keep-alive comment";
    out += eol;
    out += eol;
    out += eol;
  }
}

int MessagesWriter::start(std::string& out, std::uint32_t input_tokens) {
  Ordered message = {{"id", "msg_" + number_},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", style_.model},
                     {"content", Ordered::array()},
                     {"stop_reason", nullptr},
                     {"stop_sequence", nullptr},
                     {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 0}}}};
  event("message_start", {{"type", "message_start"}, {"message", std::move(message)}}, out);
  return 1;
}

int MessagesWriter::open_block(std::string& out, Part part) {
  // The index starts at -1, so the first block gets 0; it is never reused within a message.
  ++index_;
  open_ = true;
  // The call and its arguments share one block, so both are stored as ToolCall; otherwise the
  // first argument token would open a second block.
  part_ = part == Part::ToolArguments ? Part::ToolCall : part;
  Ordered block;
  if (part_ == Part::Reasoning) {
    block = {{"type", "thinking"}, {"thinking", ""}};
  } else if (part_ == Part::ToolCall) {
    block = {{"type", "tool_use"}, {"id", style_.call_id}, {"name", style_.tool_name}, {"input", Ordered::object()}};
  } else {
    block = {{"type", "text"}, {"text", ""}};
  }
  event("content_block_start", {{"type", "content_block_start"}, {"index", index_}, {"content_block", std::move(block)}},
        out);
  return 1;
}

int MessagesWriter::close_block(std::string& out) {
  // Makes a repeated close harmless: it appends nothing and reports 0 events.
  if (!open_) return 0;
  open_ = false;
  int events = 1;
  // A thinking block ends with a signature before its stop event, so closing it counts as 2
  // events.
  if (part_ == Part::Reasoning) {
    event("content_block_delta",
          {{"type", "content_block_delta"}, {"index", index_}, {"delta", {{"type", "signature_delta"}, {"signature", "sim"}}}},
          out);
    ++events;
  }
  event("content_block_stop", {{"type", "content_block_stop"}, {"index", index_}}, out);
  return events;
}

int MessagesWriter::delta(std::string& out, Part part, std::string_view text, bool last) {
  const Part block = part == Part::ToolArguments ? Part::ToolCall : part;
  int events = 0;
  // Going from reasoning to answer text appends 4 events in all: signature and stop of the old
  // block, start of the new one, and the text delta.
  if (!open_ || part_ != block) {
    events += close_block(out);
    events += open_block(out, part);
    if (part == Part::ToolCall) return events;  // the call's start is its token event
  }
  Ordered delta;
  if (part == Part::Reasoning) {
    delta = {{"type", "thinking_delta"}, {"thinking", text}};
  } else if (block == Part::ToolCall) {
    std::string piece;
    // The opening goes out once, with the first piece. Pieces "ab" and then "cd" as the last join
    // to {"query": "abcd"}; a single piece that is first and last carries both ends. Token text is
    // not escaped at this inner level, so it must hold no quotes, backslashes or control
    // characters.
    if (!std::exchange(arguments_open_, true)) piece = kArgumentsOpen;
    piece += text;
    if (last) piece += kArgumentsClose;
    delta = {{"type", "input_json_delta"}, {"partial_json", std::move(piece)}};
  } else {
    delta = {{"type", "text_delta"}, {"text", text}};
  }
  event("content_block_delta", {{"type", "content_block_delta"}, {"index", index_}, {"delta", std::move(delta)}}, out);
  return events + 1;
}

int MessagesWriter::finish(std::string& out, std::optional<std::string> stop_reason,
                           std::optional<std::uint32_t> output_tokens) {
  int events = close_block(out);
  // Without a stop reason the block is closed but the message is left without its ending events.
  if (!stop_reason) return events;
  Ordered payload = {{"type", "message_delta"},
                     {"delta", {{"stop_reason", *stop_reason}, {"stop_sequence", nullptr}}}};
  if (output_tokens) payload["usage"] = {{"output_tokens", *output_tokens}};
  event("message_delta", payload, out);
  event("message_stop", {{"type", "message_stop"}}, out);
  return events + 2;
}

int MessagesWriter::error(std::string& out) {
  event("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "simulated failure"}}}}, out);
  return 1;
}

}  // namespace tavrin::sim_engine
