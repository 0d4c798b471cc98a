// Server-sent event text of one stream, in the format of OpenAI-compatible engines.
#pragma once

#include <cstdint>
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
};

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
  // A content event; `finish` (JSON text such as "\"length\"" or "null") rides on it.
  void content(std::string& out, std::string_view text, std::string_view finish = "null") const;
  // An event with empty text that carries only the finish reason.
  void finish_only(std::string& out, std::string_view finish) const;
  // The usage event; with a finish reason other than "null" it carries a choice for it.
  void usage(std::string& out, std::uint32_t prompt, std::uint32_t completion,
             std::string_view finish = "null") const;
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
};

// JSON text of a finish reason: a quoted, escaped string.
std::string finish_json(std::string_view reason);

}  // namespace tavrin::sim_engine
