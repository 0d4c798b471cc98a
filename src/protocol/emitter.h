// The line protocol of benchmark mode: one compact JSON object per line, keys in byte order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "jsonval/jsonval.h"

namespace tavrin::protocol {

// Sees every protocol line as it is written: the object and its exact text (with the final
// newline). Called on the writing thread under the sink's lock, just before the text goes to
// the sink, so a reader of the sink never sees a line the observer has not seen, and anyone
// who takes the sink's lock (flockfile) waits for a line in progress to be seen and written.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  virtual void on_line(const jsonval::Json& object, std::string_view text) = 0;
};

// The only writer of the protocol stream. Each line is formed whole, then written and flushed
// under the sink's stdio lock, so it reaches the reader at once and is never interleaved with
// other writes to the same stream. Write and flush errors are dropped: a reader that went away
// does not end the run (the process ignores SIGPIPE). Holds no state beyond its sink and an
// optional observer, which must outlive it.
class Emitter {
 public:
  Emitter() : Emitter(stdout) {}
  explicit Emitter(std::FILE* sink, LineObserver* observer = nullptr)
      : sink_(sink), observer_(observer) {}

  // {"event":"phase","phase":<name>}
  void phase(std::string_view name) const;
  // {"concurrency":..,"event":"point","num_prompts":..,"phase":..,"summary":{..}}, plus the
  // members of `extra` (an object, or null for none) at the top level.
  void point(std::string_view phase, std::uint32_t concurrency, std::uint32_t num_prompts,
             jsonval::Json summary, jsonval::Json extra = nullptr) const;
  // {"bench_version":..,"columns":{..},"event":"result","metrics":{..},"status":..}
  void result(std::string_view status, std::string_view bench_version, jsonval::Json columns,
              jsonval::Json metrics) const;
  // Any object as one line.
  void write_line(const jsonval::Json& object) const;

 private:
  std::FILE* sink_;
  LineObserver* observer_;
};

}  // namespace tavrin::protocol
