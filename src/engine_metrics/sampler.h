// The sampler: reads the engine's metrics endpoints on a thread of its own (never a client event
// loop) every interval while a point runs, and once on demand before and after the run. Each read
// is bounded in time and size; an endpoint that cannot be read, or whose text holds nothing
// known, is said once on standard error and the run goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine_metrics/engine_metrics.h"

namespace tavrin::engine_metrics {

using Clock = std::chrono::steady_clock;

// The job's default interval between reads, and the longest any read may take whatever the
// interval (Prometheus's own scrape timeout).
inline constexpr std::chrono::milliseconds kDefaultInterval{500};
inline constexpr std::chrono::milliseconds kLongestRead{10000};

struct SamplerOptions {
  std::vector<std::string> urls;        // one per replica; at least one
  std::chrono::milliseconds interval{kDefaultInterval};  // above 0
  std::size_t max_bytes = std::size_t{8} << 20;          // a body beyond this fails the read
  // "Name: value" lines sent with the reads of the URLs of `origin`'s origin (the key and the
  // job's own headers), and those sent with the reads of any other URL (none of those).
  std::vector<std::string> headers;
  std::vector<std::string> foreign_headers;
  std::string origin;                   // a URL; empty: every URL gets `headers`
  Clock::time_point run_start;          // "t_ms" counts from here
  std::optional<std::filesystem::path> file;  // where the lines go; none: kept in memory only
};

// Whether two URLs are of one origin: the same scheme, host (case aside, credentials left out)
// and port (80 for http://, 443 for https:// when none is written).
bool same_origin(std::string_view a, std::string_view b);

// A read round's time limit: the interval, at most kLongestRead.
std::chrono::milliseconds read_limit(std::chrono::milliseconds interval);

class Sampler {
 public:
  // Starts the thread; reads nothing until asked. A file that cannot be opened is said once and
  // the lines are dropped.
  explicit Sampler(SamplerOptions options);
  ~Sampler();  // stops
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Reads every endpoint once, the lines placed at `phase` ("before", "after"), and returns when
  // the round is done (within read_limit).
  void read_once(std::string_view phase);
  // A point begins: a read at once, then one every interval until point_ends, which makes the
  // point's last read and returns when it is done (within read_limit), so that the point's
  // figures cover it to its end.
  void point_begins(Place place);
  void point_ends();
  // Ends the thread; a round in progress finishes first (within read_limit). Idempotent.
  void stop();

  // The figures of each point that began, in order (callable from any thread, at any time).
  std::vector<PointFigures> point_figures() const;
  // The first write of the saved file that failed ("cannot write PATH: reason"), after which
  // nothing more was saved; none while every write went through. Any thread, any time.
  std::optional<std::string> write_failure() const;

 private:
  struct State;
  void run();
  // One round: every endpoint read at once, the lines written, and the figures of the point
  // `point` (an index of point_figures) added to.
  void round(const Place& place, std::optional<std::size_t> point);

  SamplerOptions options_;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavrin::engine_metrics
