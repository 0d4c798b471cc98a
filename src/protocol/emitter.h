// The line protocol of benchmark mode: one compact JSON object per line, keys in byte order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "jsonval/jsonval.h"

namespace tavrin::protocol {

// The only writer of the protocol stream. Each line is formed whole, then written and flushed
// under the sink's stdio lock, so it reaches the reader at once and is never interleaved with
// other writes to the same stream. Write and flush errors are dropped: a reader that went away
// does not end the run (the process ignores SIGPIPE). Holds no state beyond its sink.
class Emitter {
 public:
  Emitter() : Emitter(stdout) {}
  explicit Emitter(std::FILE* sink) : sink_(sink) {}

  // {"event":"phase","phase":<name>}
  void phase(std::string_view name) const;
  // {"concurrency":..,"event":"point","num_prompts":..,"phase":..,"summary":{..}}
  void point(std::string_view phase, std::uint32_t concurrency, std::uint32_t num_prompts,
             jsonval::Json summary) const;
  // {"bench_version":..,"columns":{..},"event":"result","metrics":{..},"status":..}
  void result(std::string_view status, std::string_view bench_version, jsonval::Json columns,
              jsonval::Json metrics) const;
  // Any object as one line.
  void write_line(const jsonval::Json& object) const;

 private:
  std::FILE* sink_;
};

}  // namespace tavrin::protocol
