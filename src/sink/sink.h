// Where a benchmark run's events go besides its protocol lines: the saved folder, the notices a
// person reads on standard error, the status line and the closing summary on a terminal. Each
// output is one RunSink; Sinks (sinks.h) takes the run's events from the line writer and the
// point driver and hands them to every sink in turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "generator/point.h"
#include "jsonval/jsonval.h"
#include "ladder/ladder.h"
#include "stream/sample.h"
#include "terminal/summary.h"

namespace tavrin::sink {

// A point about to run.
struct PointStart {
  std::string_view phase;  // the phase it belongs to
  std::uint32_t concurrency = 0;
  std::uint32_t num_prompts = 0;
  std::chrono::steady_clock::time_point at;
  // Its live counters, counted up while it runs (the kept requests under their own lock);
  // valid until the run ends.
  generator::PointProgress& progress;
};

// A point just measured, before its line is written. The spans hold only during the call.
struct MeasuredPoint {
  const ladder::LadderPoint& point;
  std::span<const stream::RequestSample> samples;    // in completion order
  std::span<const generator::SampleOrigin> origins;  // origins[i] of samples[i]
};

// A measured point whose line was just written.
struct WrittenPoint {
  std::uint64_t index = 0;  // 0-based among the run's point lines
  const ladder::LadderPoint& point;
  // The point's figures as the run shows them: phase and concurrency of its line, statistics,
  // busiest-loop share, bursts, failure tails.
  const terminal::SummaryRow& row;
  std::optional<double> client_busy;  // none when the point does not tell
  std::optional<double> burst_share;  // generator::burst_share of its requests
};

// The point a run stopped in: measured but its line not written, or still running.
struct UnfinishedPoint {
  std::string_view phase;
  std::uint32_t concurrency = 0;
  std::uint64_t index = 0;  // the place its line would have had
  std::uint64_t planned = 0;
  std::uint64_t completed = 0;
  // Measured: its requests are those of the last point_measured, else those the running
  // point kept in its counters.
  bool measured = false;
};

// How the run ended.
struct RunEnd {
  std::string_view status;                        // the result line's, else the run's own
  const jsonval::Json* result = nullptr;          // the result line, or null
  const UnfinishedPoint* unfinished = nullptr;  // or null
};

// One output of a run. Events come on the run's writing thread in run order, one at a time;
// finish may come from another thread (a stop), once, and nothing follows it.
class RunSink {
 public:
  virtual ~RunSink() = default;
  // Whether a running point must keep each request as it finishes, so that a run stopped in
  // the middle of it still has them.
  virtual bool keeps_requests() const { return false; }
  // Each protocol line with its exact text (newline included), just before it is written.
  virtual void line(const jsonval::Json& /*object*/, std::string_view /*text*/) {}
  virtual void phase(std::string_view /*name*/) {}
  virtual void point_starting(const PointStart& /*point*/) {}
  virtual void point_measured(const MeasuredPoint& /*point*/) {}
  virtual void point_written(const WrittenPoint& /*point*/) {}
  // A file of the run's own that no sink writes (the engine's metrics) could not be written:
  // `cause`, "cannot write PATH: reason".
  virtual void file_failed(const std::string& /*cause*/) {}
  virtual void finish(const RunEnd& /*end*/) {}
};

}  // namespace tavrin::sink
