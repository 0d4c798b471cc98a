// Server-sent event text of one stream, in the format of OpenAI-compatible engines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "request.h"

namespace tavrin::sim_engine {

struct EventStyle {
  Endpoint endpoint = Endpoint::Completions;
  std::string id;     // e.g. "cmpl-7"
  std::string model;  // echoed in every event
  std::int64_t created = 0;
  bool crlf = false;   // lines end in CRLF instead of LF
  bool noise = false;  // "event:", "id:", comment and extra blank lines around each event
  std::string reasoning_field = "reasoning_content";  // chat delta member of reasoning text
  std::string call_id;  // id of the reply's tool call, e.g. "call_7"
  std::string tool_name = "get_weather";  // the function the tool call invokes
};

// What the tokens of one event are. Completions streams carry only Answer.
enum class Part : std::uint8_t {
  Answer,         // the reply's text
  Reasoning,      // thinking before the answer
  ToolCall,       // chat: the tool call's opening delta (its name, empty arguments)
  ToolArguments,  // the tool call's arguments
};

// The name of the tool a simulated call invokes when the request offers none.
inline constexpr std::string_view kToolName = "get_weather";

// The non-empty text of token `index`; the same index always gives the same text.
std::string_view token_text(std::uint64_t index);

// Appends whole events to a caller's buffer. The JSON around the text is formed once per
// stream, so appending an event copies a few spans and allocates nothing once the buffer
// has grown.
class EventWriter {
 public:
  explicit EventWriter(const EventStyle& style);

  // Chat only: the first event, whose delta holds only the role.
  void role(std::string& out) const;
  // A token event of `part` (chat; completions ignore it); `finish` (JSON text such as
  // "\"length\"" or "null") rides on it. A ToolCall event carries no text.
  void content(std::string& out, std::string_view text, std::string_view finish = "null",
               Part part = Part::Answer) const;
  // An event with empty text that carries only the finish reason.
  void finish_only(std::string& out, std::string_view finish) const;
  // The usage event; with a finish reason other than "null" it carries a choice for it; with
  // `reasoning` set, "completion_tokens_details":{"reasoning_tokens":..}.
  void usage(std::string& out, std::uint32_t prompt, std::uint32_t completion,
             std::string_view finish = "null",
             std::optional<std::uint32_t> reasoning = std::nullopt) const;
  void done(std::string& out) const;
  // One `data: ` line with arbitrary payload bytes, framed as an event.
  void data_line(std::string& out, std::string_view payload) const;
  // The line terminator of this stream.
  std::string_view eol() const { return style_.crlf ? "\r\n" : "\n"; }

 private:
  void open(std::string& out) const;
  void close(std::string& out) const;

  EventStyle style_;
  std::string head_;         // {"id":..,"object":..,"created":..,"model":..,"choices":
  std::string text_open_;    // [{"index":0,"text":"   or  [{"index":0,"delta":{"content":"
  std::string text_close_;   // "},"logprobs":null,"finish_reason":   (chat adds the brace)
  std::string reasoning_open_;  // [{"index":0,"delta":{"<reasoning field>":"
  std::string tool_call_;       // [{"index":0,"delta":{"tool_calls":[{..name..}]},...,"finish_reason":
  std::string arguments_open_;  // [{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"
  std::string arguments_close_;
};

// JSON text of a finish reason: a quoted, escaped string.
std::string finish_json(std::string_view reason);

}  // namespace tavrin::sim_engine
