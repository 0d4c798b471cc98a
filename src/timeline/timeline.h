// A point's requests over time, and the figures that depend on when things happened: the
// per-second series the report's timeline draws, the point's steady window, and percentiles
// that count failed requests. Pure arithmetic over saved requests; times in ms on the run's
// clock (since the run's start) unless a name says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::timeline {

// One request as the analysis reads it (a line of requests.jsonl).
struct TimedRequest {
  std::optional<double> start_ms;  // sent; none: never started
  std::optional<double> end_ms;    // its last event, or when its failure was taken
  std::optional<double> ttft_ms;   // from start_ms to its first content event
  std::optional<double> e2el_ms;
  std::vector<double> itl_ms;      // gaps between its content events, in order
  std::uint32_t output_tokens = 0;
  bool failed = false;
  // Open-loop points only: its instant in the schedule (from the schedule's origin) and its
  // send lag (sent minus scheduled).
  std::optional<double> scheduled_ms;
  std::optional<double> send_lag_ms;
};

// One second of a point. A request's content events are placed at start + ttft, then one gap
// after another; its output tokens are shared evenly among its events. A request with a send
// lag was due at start - lag and queued in the client until its start.
struct Second {
  double t_s = 0;          // the second's start, whole seconds since the run's start
  double in_flight = 0;    // requests in flight, averaged over the second
  // Open-loop points: requests due by the schedule but not yet sent (held in the client),
  // averaged over the second, and the send lag of the requests sent in it.
  double queued = 0;
  std::optional<double> send_lag_p50_ms, send_lag_p99_ms;
  std::uint32_t completions = 0;  // completed requests that ended in the second
  std::uint32_t failures = 0;     // failed requests that ended in it
  double output_tokens = 0;       // tokens of the events that arrived in it (all requests)
  std::optional<double> ttft_p50_ms, ttft_p99_ms;  // of the requests that started in it
  std::optional<double> gap_p50_ms, gap_p99_ms;    // of the gaps that ended in it
};

// The longest series drawn for one point; a longer point (or times the saved file got wrong)
// has none.
inline constexpr std::size_t kMaxSeconds = 100'000;

// Every second from the one the point's first request started in to the one its last request
// ended in; empty when no request has a start. Requests without a start are left out.
std::vector<Second> per_second(std::span<const TimedRequest> requests);

// A span of the run's clock, from_ms inclusive, to_ms exclusive.
struct Window {
  double from_ms = 0;
  double to_ms = 0;
  double seconds() const { return (to_ms - from_ms) / 1000.0; }
};

// A closed-loop point's steady window: from when the requests in flight first reach
// `concurrency` to when they last fall below it. None when they never reach it, or when it
// has no length.
std::optional<Window> closed_loop_window(std::span<const TimedRequest> requests,
                                         std::uint32_t concurrency);
// A rate point's steady window: the middle 80 % of its schedule (its origin read from the
// requests' start, scheduled instant and send lag; its length from the last scheduled
// instant). None without those fields or with a schedule of no length.
std::optional<Window> rate_window(std::span<const TimedRequest> requests);

// A percentile that counts failures: `failures` values slower than any of `successes`. `ms`
// is the figure when it falls among the successes; `failed` when it falls among the failures
// (no finite figure). Both empty when there is nothing to count.
struct Tail {
  std::optional<double> ms;
  bool failed = false;
};
Tail failure_counted(std::span<const double> successes, std::size_t failures, double p);

// A point's figures over a window: latencies of the requests that started inside it, rates of
// what arrived inside it (events, completions) over its length.
struct Figures {
  std::uint32_t requests = 0;  // started inside the window
  std::uint32_t failed = 0;    // of those
  std::optional<double> ttft_p50_ms, ttft_p99_ms;
  std::optional<double> itl_p50_ms, itl_p99_ms;
  std::optional<double> e2e_p50_ms, e2e_p99_ms;
  std::optional<double> output_tps;      // tokens of the events that arrived inside it, per s
  std::optional<double> requests_per_s;  // completions that ended inside it, per s
  Tail ttft_p99_failures, e2e_p99_failures;  // p99 with each failed request counted
};
Figures figures_in(std::span<const TimedRequest> requests, const Window& window);
// The same figures over every request (rates over the span from the first start to the last end).
Figures whole_figures(std::span<const TimedRequest> requests);

// Whether two figures differ by more than `share` of the first (10 % unless said): a steady
// window that tells another story than the whole point. False when either is missing.
bool differs(std::optional<double> whole, std::optional<double> steady, double share = 0.10);

}  // namespace tavrin::timeline
