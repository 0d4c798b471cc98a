// The status line a person sees on a terminal while a run goes on: pure formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::terminal {

// A snapshot of the run for the status line.
struct ProgressFigures {
  std::string phase;      // the phase line last written ("warmup", "ladder", ...)
  bool in_point = false;  // a point is running; the point fields below are meaningful
  std::uint32_t concurrency = 0;
  std::uint64_t finished = 0;       // requests of the point whose sample is in
  std::uint64_t total = 0;          // requests planned for the point
  std::uint64_t failed = 0;         // finished requests with a failure reason
  std::uint64_t output_tokens = 0;  // output tokens of the completed requests
  double point_seconds = 0.0;       // since the point started
  double run_seconds = 0.0;         // since the run started
};

// "m:ss" below an hour, else "h:mm:ss"; negative or non-finite values count as 0.
std::string format_duration(double seconds);

// Seconds the point still needs at the pace so far; none before the first request is in.
std::optional<double> remaining_seconds(std::uint64_t finished, std::uint64_t total,
                                        double elapsed_seconds);

// One status line, fields separated by two spaces, e.g.
// "ladder  c=64  312/960 requests  2 failed  10432 tok/s  0:31  ~1:04 left  run 4:12".
// Trailing fields are left out so that it stays narrower than `width` columns; with `colour`
// the phase is bold and a non-zero failure count red (the escapes take no columns).
std::string format_progress(const ProgressFigures& figures, std::size_t width, bool colour);

}  // namespace tavrin::terminal
