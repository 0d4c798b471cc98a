/*
 * Builds the server-sent event text of one streamed reply, appending it to a string the caller
 * owns and returning how many events were added. A stream begins with start, takes its tokens
 * through delta and ends with finish, or with failed or error. Two members carry state between the
 * calls: items_, which gathers each output item with its text, and sequence_, which numbers the
 * events. Most events are built as JSON objects in event, while token events are spliced together
 * by hand in delta; both end in frame and draw on the same counter.
 */
#include "responses_events.h"

namespace tavrin::sim_engine {

namespace {

using Ordered = nlohmann::ordered_json;

// The JSON of an error as both error events carry it.
Ordered server_error() { return {{"code", "server_error"}, {"message", "simulated failure"}}; }

// Both tool parts map to one type. Answer leaves the switch for the last return, which also gives
// the function a value on every path.
std::string_view delta_type(Part part) {
  switch (part) {
    case Part::Reasoning: return "response.reasoning_text.delta";
    case Part::ToolCall:
    case Part::ToolArguments: return "response.function_call_arguments.delta";
    case Part::Answer: break;
  }
  return "response.output_text.delta";
}

}  // namespace

ResponsesWriter::ResponsesWriter(const EventStyle& style, std::uint64_t number)
    : style_(style), number_(std::to_string(number)) {}

// `data` must hold no raw line break, since a line break would end the "data:" field early; JSON
// text meets this because it escapes control characters. The blank line at the end is what makes a
// client dispatch the event.
void ResponsesWriter::frame(std::string& out, std::string_view type, std::string_view data) const {
  const std::string_view eol = style_.crlf ? "\r\n" : "\n";
  out += "event: ";
  out += type;
  out += eol;
  if (style_.noise) {
    out += "id: 7";
    out += eol;
  }
  out += "data: ";
  out += data;
  out += eol;
  out += eol;
  // A comment line and extra blank lines dispatch nothing in a conforming parser, so noise changes
  // the bytes but not the events or the counts returned.
  if (style_.noise) {
    out += ": keep-alive comment";
    out += eol;
    out += eol;
    out += eol;
  }
}

// The ordered JSON type keeps insertion order, so "type" and "sequence_number" stay ahead of the
// fields copied in after them. Each call uses up one sequence number.
void ResponsesWriter::event(std::string& out, std::string_view type, Ordered fields) {
  Ordered payload = {{"type", type}, {"sequence_number", sequence_++}};
  for (auto& [key, value] : fields.items()) payload[key] = std::move(value);
  frame(out, type, payload.dump());
}

// Lists the items in the order they were opened, so an item's place here equals the "output_index"
// its events carried. An empty `end` compares unequal to Incomplete.
Ordered ResponsesWriter::response(std::string_view status, std::optional<ResponseEnd> end,
                                  const std::optional<ResponseUsage>& usage) const {
  Ordered output = Ordered::array();
  for (const Item& item : items_) {
    output.push_back(item_json(item, end == ResponseEnd::Incomplete ? "incomplete" : "completed"));
  }
  Ordered doc = {{"id", "resp_" + number_},     {"object", "response"},
                 {"created_at", style_.created}, {"status", status},
                 {"model", style_.model},       {"output", std::move(output)}};
  // Set to null first so that the key is present whatever the outcome.
  doc["incomplete_details"] = nullptr;
  if (end == ResponseEnd::Incomplete) doc["incomplete_details"] = {{"reason", "max_output_tokens"}};
  doc["usage"] = nullptr;
  if (usage) {
    // One operand is widened to 64 bits before adding: 4,000,000,000 + 1,000,000,000 gives
    // 5,000,000,000, where a 32-bit sum would wrap to 705,032,704.
    doc["usage"] = {{"input_tokens", usage->input_tokens},
                    {"output_tokens", usage->output_tokens},
                    {"total_tokens", std::uint64_t{usage->input_tokens} + usage->output_tokens},
                    {"output_tokens_details", {{"reasoning_tokens", usage->reasoning_tokens}}}};
  }
  return doc;
}

// An empty `status` describes an item that has just opened: its content array is empty, and a
// message or function call reports "in_progress". Reasoning items carry no "status" member.
Ordered ResponsesWriter::item_json(const Item& item, std::string_view status) const {
  switch (item.part) {
    case Part::Reasoning: {
      Ordered content = Ordered::array();
      if (!status.empty()) content.push_back({{"type", "reasoning_text"}, {"text", item.text}});
      return {{"id", item.id}, {"type", "reasoning"}, {"summary", Ordered::array()}, {"content", content}};
    }
    case Part::ToolCall:
    case Part::ToolArguments:
      return {{"id", item.id},
              {"type", "function_call"},
              {"status", status.empty() ? "in_progress" : status},
              {"name", style_.tool_name},
              {"call_id", "call_" + number_},
              {"arguments", item.text}};
    case Part::Answer: break;
  }
  Ordered content = Ordered::array();
  if (!status.empty()) {
    content.push_back({{"type", "output_text"}, {"text", item.text}, {"annotations", Ordered::array()}});
  }
  return {{"id", item.id},
          {"type", "message"},
          {"status", status.empty() ? "in_progress" : status},
          {"role", "assistant"},
          {"content", content}};
}

// On a new writer these take sequence numbers 0 and 1, and both show an empty "output".
int ResponsesWriter::start(std::string& out) {
  event(out, "response.created", {{"response", response("in_progress", std::nullopt, std::nullopt)}});
  event(out, "response.in_progress", {{"response", response("in_progress", std::nullopt, std::nullopt)}});
  return 2;
}

// The item is stored before its event is written because the event reads it back from items_.
// Returns 2 for a message, which also opens a content part, and 1 for the other kinds.
int ResponsesWriter::open_item(std::string& out, Part part) {
  if (part == Part::ToolCall) part = Part::ToolArguments;
  const char* prefix = part == Part::Reasoning ? "rs_" : part == Part::Answer ? "msg_" : "fc_";
  items_.push_back({part, prefix + number_, {}});
  item_open_ = true;
  const auto index = items_.size() - 1;
  // An item opens with its text empty ("" status marks it in progress).
  event(out, "response.output_item.added", {{"output_index", index}, {"item", item_json(items_.back(), "")}});
  if (part != Part::Answer) return 1;
  event(out, "response.content_part.added",
        {{"item_id", items_.back().id},
         {"output_index", index},
         {"content_index", 0},
         {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", Ordered::array()}}}});
  return 2;
}

// Returns 0 when nothing is open, so delta and finish can call it without checking. The item
// itself stays in items_ for the final response object.
int ResponsesWriter::close_item(std::string& out) {
  if (!item_open_) return 0;
  item_open_ = false;
  const Item& item = items_.back();
  const auto index = items_.size() - 1;
  // The text's or arguments' closing event plus response.output_item.done; a message adds
  // response.content_part.done and makes three.
  int events = 2;
  if (item.part == Part::Reasoning) {
    event(out, "response.reasoning_text.done",
          {{"item_id", item.id}, {"output_index", index}, {"content_index", 0}, {"text", item.text}});
  } else if (item.part == Part::Answer) {
    event(out, "response.output_text.done",
          {{"item_id", item.id}, {"output_index", index}, {"content_index", 0}, {"text", item.text}});
    event(out, "response.content_part.done",
          {{"item_id", item.id},
           {"output_index", index},
           {"content_index", 0},
           {"part", {{"type", "output_text"}, {"text", item.text}, {"annotations", Ordered::array()}}}});
    ++events;
  } else {
    event(out, "response.function_call_arguments.done",
          {{"item_id", item.id}, {"output_index", index}, {"arguments", item.text}});
  }
  event(out, "response.output_item.done", {{"output_index", index}, {"item", item_json(item, "completed")}});
  return events;
}

int ResponsesWriter::delta(std::string& out, Part part, std::string_view text) {
  // Folded before the comparison below, because open_item stores ToolArguments: an unfolded
  // ToolCall would never match and would open a new item for each token.
  if (part == Part::ToolCall) part = Part::ToolArguments;
  int events = 1;
  // A first answer token returns 3 events (two to open, one delta); an answer token after
  // reasoning returns 5, with two more to close the reasoning item.
  if (!item_open_ || items_.back().part != part) {
    events += close_item(out);
    events += open_item(out, part);
  }
  // Taken only after open_item, whose push_back may move the items and leave an earlier reference
  // dangling.
  Item& item = items_.back();
  item.text += text;
  // Token events are the bulk of a stream: their JSON is written directly.
  const std::string_view type = delta_type(part);
  std::string data = "{\"type\":\"";
  data += type;
  // The id needs no escaping, being a fixed prefix and digits.
  data += "\",\"sequence_number\":" + std::to_string(sequence_++) + ",\"item_id\":\"" + item.id +
          "\",\"output_index\":" + std::to_string(items_.size() - 1);
  if (part != Part::ToolArguments) data += ",\"content_index\":0";
  data += ",\"delta\":";
  // The library quotes and escapes the text. Its dump throws on invalid UTF-8, so a multi-byte
  // character must not be split between two calls.
  data += nlohmann::json(std::string(text)).dump();
  data += part == Part::Answer ? ",\"logprobs\":[]}" : "}";
  frame(out, type, data);
  return events;
}

// Closing comes first so that the item's last events precede the terminal one: with a message open
// this returns 4, with nothing open 1.
int ResponsesWriter::finish(std::string& out, ResponseEnd end, const std::optional<ResponseUsage>& usage) {
  int events = close_item(out) + 1;
  const bool incomplete = end == ResponseEnd::Incomplete;
  event(out, incomplete ? "response.incomplete" : "response.completed",
        {{"response", response(incomplete ? "incomplete" : "completed", end, usage)}});
  return events;
}

// Writes no closing events for an open item; the text gathered so far still appears in "output".
int ResponsesWriter::failed(std::string& out) {
  Ordered doc = response("failed", std::nullopt, std::nullopt);
  doc["error"] = server_error();
  event(out, "response.failed", {{"response", std::move(doc)}});
  return 1;
}

// Carries no response object, so the error's members sit at the top level beside "type".
int ResponsesWriter::error(std::string& out) {
  Ordered fields = server_error();
  fields["param"] = nullptr;
  event(out, "error", std::move(fields));
  return 1;
}

}  // namespace tavrin::sim_engine
