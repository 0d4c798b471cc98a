// Typed server-sent events of a /v1/responses stream: each event is an "event: <type>" line
// and a "data: {json}" line, every JSON with its "type" and an increasing "sequence_number".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events.h"

namespace tavrin::sim_engine {

struct ResponseUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
};

// How a response ended, as its terminal event and "status" say.
enum class ResponseEnd : std::uint8_t {
  Completed,   // response.completed
  Incomplete,  // response.incomplete, reason max_output_tokens
};

// Writes one response's events in order. Output items open as token events of a new part
// arrive (reasoning, then a message or a function call) and close before the next one or at
// the end; each item's text is kept for its closing events and the final response object.
class ResponsesWriter {
 public:
  // `number` makes the ids: resp_<n>, rs_<n>, msg_<n>, fc_<n>, call_<n>.
  ResponsesWriter(const EventStyle& style, std::uint64_t number);

  // response.created and response.in_progress. Each call returns the events it appended.
  int start(std::string& out);
  // One token event of `part` (Reasoning, Answer or ToolArguments), preceded by the events
  // that close the open item and open this part's item when the part changes.
  int delta(std::string& out, Part part, std::string_view text);
  // Closes the open item, if any.
  int close_item(std::string& out);
  // Closes the open item, then response.completed or response.incomplete; no usage when
  // `usage` is empty.
  int finish(std::string& out, ResponseEnd end, const std::optional<ResponseUsage>& usage);
  // response.failed with a server_error; error: a bare {"type":"error",...} event.
  int failed(std::string& out);
  int error(std::string& out);

  // The response object: its status, its output items so far, "incomplete_details" and
  // "usage" (null when empty or not given).
  nlohmann::ordered_json response(std::string_view status, std::optional<ResponseEnd> end,
                                  const std::optional<ResponseUsage>& usage) const;

 private:
  struct Item {
    Part part;
    std::string id;
    std::string text;
  };
  // Appends one event: its "event:" line and the data line of `payload` given its "type" and
  // "sequence_number" first.
  void event(std::string& out, std::string_view type, nlohmann::ordered_json fields);
  void frame(std::string& out, std::string_view type, std::string_view data) const;
  int open_item(std::string& out, Part part);
  nlohmann::ordered_json item_json(const Item& item, std::string_view status) const;

  EventStyle style_;
  std::string number_;
  std::uint64_t sequence_ = 0;
  std::vector<Item> items_;
  bool item_open_ = false;
};

}  // namespace tavrin::sim_engine
