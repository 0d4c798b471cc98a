// The HTTP response framer over any bytes, cut into reads of sizes the input chooses: it ends
// (done or failed) or keeps reading, hands out one final head, and never more body than it was
// given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "transport/framing.h"

namespace {

using tavrin::fuzz::check;
using tavrin::transport::ResponseFramer;

struct Sink : tavrin::transport::ResponseSink {
  std::size_t heads = 0;
  std::size_t body = 0;
  void on_head(std::uint16_t status) override {
    check(status >= 200 && status <= 999, "a final status");
    ++heads;
  }
  void on_body(std::string_view bytes) override {
    check(heads == 1, "body after exactly one head");
    body += bytes.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool eof = data[1] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  ResponseFramer framer;
  Sink sink;
  std::size_t fed = 0;
  ResponseFramer::State state = ResponseFramer::State::Reading;
  for (std::size_t at = 0; at < bytes.size() && state == ResponseFramer::State::Reading;
       at += piece) {
    const std::string_view read = bytes.substr(at, piece);
    state = framer.feed(read, sink);
    fed += read.size();
    check(sink.body <= fed, "no more body than bytes");
  }
  if (eof) state = framer.end_of_input(sink);
  check(sink.heads <= 1, "one final head");
  (void)state;
  return 0;
}
