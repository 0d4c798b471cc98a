// The Responses API's event reader over any events: each input line is the data of one event,
// sent as "event: <its type>" and "data: <line>" (the type taken from the line when it holds
// one). However the transport cuts the stream (whole, or one read per event), the reader reports
// the same; it counts no more output events than were sent, ends the stream only on a final
// event, and takes an engine error or a usage only from an event that holds one.
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "stream/stream.h"

namespace {

using namespace tavrin::stream;
using tavrin::fuzz::check;

struct Outcome {
  RequestSample sample;
  StreamTally tally;
};

Outcome replay(const std::vector<std::string>& chunks, std::uint32_t expected) {
  static simdjson::dom::parser parser;
  StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, expected);
  reader.on_head(200);
  for (const std::string& chunk : chunks) {
    if (!reader.wants_more()) break;
    reader.on_body(chunk);
  }
  Outcome out{reader.finish(StreamEnd::BodyEnded), {}};
  out.tally = reader.tally();
  return out;
}

// The "type" member's text of an event's data, as far as a plain search finds it.
std::string type_of(std::string_view data) {
  const std::size_t key = data.find("\"type\":\"");
  if (key == std::string_view::npos) return "message";
  const std::size_t from = key + 8;
  const std::size_t to = data.find('"', from);
  if (to == std::string_view::npos) return "message";
  return std::string(data.substr(from, std::min<std::size_t>(to - from, 64)));
}

bool holds(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t expected = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> events;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.find('\r') != std::string_view::npos) continue;  // one line, one event
    events.push_back("event: " + type_of(line) + "\ndata: " + std::string(line) + "\n\n");
  }
  std::string whole;
  for (const std::string& e : events) whole += e;

  const Outcome one = replay({whole}, expected);
  const Outcome each = replay(events, expected);
  check(one.tally.saw_done == each.tally.saw_done, "end of stream depends on cuts");
  check(one.tally.content_chunks == each.tally.content_chunks, "output count depends on cuts");
  check(one.tally.usage_completion_tokens == each.tally.usage_completion_tokens,
        "usage depends on cuts");
  check(one.tally.engine_error == each.tally.engine_error, "engine error depends on cuts");
  check(one.sample.failure_reason == each.sample.failure_reason, "failure depends on cuts");
  check(one.sample.output_tokens == each.sample.output_tokens, "token count depends on cuts");

  const StreamTally& t = one.tally;
  check(t.content_chunks <= events.size(), "more output events than events sent");
  check(t.reasoning_chunks + t.tool_chunks <= t.content_chunks, "output kinds add up to more");
  check(!t.saw_done || holds(whole, "response.completed") || holds(whole, "response.incomplete") ||
            holds(whole, "response.failed") || holds(whole, "error") || holds(whole, "[DONE]"),
        "a stream ended without a final event");
  check(!t.engine_error || holds(whole, "error") || holds(whole, "failed"),
        "an engine error without an event that says one");
  check(!t.usage_completion_tokens || holds(whole, "tokens"), "a usage without an event holding one");
  return 0;
}
