// Typed server-sent events of a /v1/messages stream (the Messages API): each event is an
// "event: <type>" line and a "data: {json}" line whose JSON carries the same "type".
// message_start, then per content block content_block_start, its content_block_delta events
// and content_block_stop, then message_delta (the stop reason and the output count) and
// message_stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "events.h"

namespace tavrin::sim_engine {

// The stop reason of a message for a finish reason of the other APIs: "length" is
// "max_tokens", "stop" is "end_turn", "tool_calls" is "tool_use"; another stays as it is.
std::string stop_reason_for(std::string_view finish);

class MessagesWriter {
 public:
  // `number` makes the ids: msg_<n>; the tool call's id is the style's call id.
  MessagesWriter(const EventStyle& style, std::uint64_t number);

  // message_start, with the prompt's tokens as "input_tokens". Returns the events appended.
  int start(std::string& out, std::uint32_t input_tokens);
  // One token event of `part`, preceded by the events that close the open block and open this
  // part's block when the part changes. A ToolCall token is the tool_use block's start (its
  // id and name); the arguments follow as input_json_delta pieces that together are a JSON
  // object, closed by the piece that has `last` set.
  int delta(std::string& out, Part part, std::string_view text, bool last);
  // Closes the open block, if any.
  int close_block(std::string& out);
  // Closes the open block, then message_delta with `stop_reason` (none: no message_delta nor
  // message_stop) and, when given, "usage"."output_tokens".
  int finish(std::string& out, std::optional<std::string> stop_reason,
             std::optional<std::uint32_t> output_tokens);
  // An "error" event: {"type":"error","error":{"type":"overloaded_error","message":...}}.
  int error(std::string& out);

 private:
  void event(std::string_view type, const nlohmann::ordered_json& payload, std::string& out) const;
  int open_block(std::string& out, Part part);

  EventStyle style_;
  std::string number_;
  int index_ = -1;  // the open block's index; -1 before the first
  bool open_ = false;
  Part part_ = Part::Answer;
  bool arguments_open_ = false;  // the tool call's JSON has begun
};

}  // namespace tavrin::sim_engine
