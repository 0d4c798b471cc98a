// The stream reader over any response body cut into chunks where the fuzzer chooses: the cuts
// must not change anything the reader reports, compared with the same bytes in one chunk.
//
// Input: five header bytes, two bytes per cut, then the body.
//   byte 0: bit 0 error status (503) instead of 200; bit 1 insert filler; bits 2-5 number of
//           cuts; bits 6-7 how the body ended (ended, broke, timed out)
//   bytes 1-2: where the filler goes, as a fraction of the body (big-endian, of 65536)
//   byte 3: filler length around the line limit, LINE_BUFFER_LIMIT - 8 .. + 7 bytes of 'x'
//   byte 4: the expected token count
// The filler lets small inputs reach lines near and over the line limit.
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

constexpr std::size_t kHeader = 5;

std::size_t fraction_of(const std::uint8_t* at, std::size_t length) {
  const std::size_t f = (static_cast<std::size_t>(at[0]) << 8) | at[1];
  return f * (length + 1) >> 16;
}

struct Outcome {
  RequestSample sample;
  StreamTally tally;
};

Outcome replay(std::uint16_t status, const std::vector<std::string_view>& chunks, StreamEnd end,
               std::uint32_t expected) {
  static simdjson::dom::parser parser;
  StreamReader reader(parser, Clock::now(), IDLE_TIMEOUT, std::nullopt, expected);
  reader.on_head(status);
  for (std::string_view chunk : chunks) {
    if (!reader.wants_more()) break;
    reader.on_body(chunk);
  }
  Outcome out{reader.finish(end), {}};
  out.tally = reader.tally();
  return out;
}

void check_same(const Outcome& whole, const Outcome& cut) {
  const RequestSample& a = whole.sample;
  const RequestSample& b = cut.sample;
  check(whole.tally.finish_reason == cut.tally.finish_reason, "finish reason depends on cuts");
  check(whole.tally.usage_completion_tokens == cut.tally.usage_completion_tokens,
        "usage depends on cuts");
  check(whole.tally.content_chunks == cut.tally.content_chunks, "content count depends on cuts");
  check(whole.tally.saw_done == cut.tally.saw_done, "end of stream depends on cuts");
  check(a.failure_reason == b.failure_reason, "failure reason depends on cuts");
  check(a.output_tokens == b.output_tokens, "token count depends on cuts");
  check(a.completed == b.completed && a.short_stop == b.short_stop, "verdict depends on cuts");
  check(a.no_first_token == b.no_first_token && a.timed_out == b.timed_out,
        "first-token flags depend on cuts");
  check(a.http_status == b.http_status && a.error_body == b.error_body,
        "error body depends on cuts");
  check(a.itl_ms.size() == b.itl_ms.size(), "gap count depends on cuts");
  check(a.ttft_ms.has_value() == b.ttft_ms.has_value() &&
            a.tpot_ms.has_value() == b.tpot_ms.has_value() &&
            a.e2el_ms.has_value() == b.e2el_ms.has_value(),
        "latency presence depends on cuts");
  check(!a.error_body || a.error_body->size() <= 3 * ERROR_BODY_READ_LIMIT, "error body too long");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t cuts = (flags >> 2) & 0x0F;
  if (size < kHeader + 2 * cuts) return 0;
  const std::uint16_t status = (flags & 1) ? 503 : 200;
  const StreamEnd end = static_cast<StreamEnd>(std::min(flags >> 6, 2));
  const std::uint32_t expected = data[4];
  const std::uint8_t* cut_bytes = data + kHeader;
  std::string body(reinterpret_cast<const char*>(data + kHeader + 2 * cuts),
                   size - kHeader - 2 * cuts);
  if (flags & 2) {
    const std::size_t length = LINE_BUFFER_LIMIT - 8 + (data[3] & 0x0F);
    body.insert(fraction_of(data + 1, body.size()), length, 'x');
  }

  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < cuts; ++i) at.push_back(fraction_of(cut_bytes + 2 * i, body.size()));
  std::sort(at.begin(), at.end());
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t cut : at) {
    pieces.push_back(std::string_view(body).substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(std::string_view(body).substr(from));

  check_same(replay(status, {body}, end, expected), replay(status, pieces, end, expected));
  return 0;
}
