// The steady window of a point, the figures over a window, and percentiles that count failures.
#include <algorithm>
#include <cmath>
#include <utility>

#include "jsonval/jsonval.h"
#include "timeline/timeline.h"

namespace tavrin::timeline {

namespace {

bool usable(std::optional<double> ms) { return ms && std::isfinite(*ms) && *ms >= 0; }

// The negated comparison turns away a NaN bound as well as an empty or reversed span.
std::optional<Window> with_length(double from_ms, double to_ms) {
  if (!(to_ms > from_ms)) return std::nullopt;
  return Window{from_ms, to_ms};
}

// Whether `r` is in flight between its start and end (both known).
bool timed(const TimedRequest& r) { return usable(r.start_ms) && usable(r.end_ms); }

}  // namespace

// Sweeps the starts and ends in time order while counting the requests in flight. With concurrency
// 2 and requests at 0-10, 2-8 and 8-14 ms, the count reaches 2 at 2 ms, dips and recovers at 8,
// and falls for the last time at 10, so the window is 2 to 10 ms.
std::optional<Window> closed_loop_window(std::span<const TimedRequest> requests,
                                         std::uint32_t concurrency) {
  // With zero, a count of nothing in flight would already pass as full.
  if (concurrency == 0) return std::nullopt;
  // (instant, +1 start / -1 end); at one instant, ends before starts: a slot handed from one
  // request to the next does not count as both in flight.
  std::vector<std::pair<double, int>> steps;
  for (const TimedRequest& r : requests) {
    if (!timed(r)) continue;
    steps.emplace_back(*r.start_ms, +1);
    steps.emplace_back(std::max(*r.end_ms, *r.start_ms), -1);
  }
  std::sort(steps.begin(), steps.end());
  std::optional<double> reached, left;
  // Signed, because a request of no length has its end sorted before its own start, which can take
  // the count to -1 for one step.
  std::int64_t in_flight = 0;
  for (const auto& [at, step] : steps) {
    // Read before the step is applied, so that `left` moves when the count drops from full to
    // below and not on the later falls. Each such drop overwrites the one before, which leaves the
    // last.
    const bool full_before = in_flight >= concurrency;
    in_flight += step;
    if (!reached && in_flight >= concurrency) reached = at;
    if (reached && full_before && in_flight < concurrency) left = at;
  }
  if (!reached || !left) return std::nullopt;
  return with_length(*reached, *left);
}

// A send lag is the start minus the scheduled instant, so start - lag - scheduled gives the
// schedule's origin. A start of 5,030 ms with lag 30 and scheduled instant 1,000 puts it at 4,000;
// if the last scheduled instant is 20,000, the window is 6,000 to 22,000 ms.
std::optional<Window> rate_window(std::span<const TimedRequest> requests) {
  std::optional<double> origin, length;
  for (const TimedRequest& r : requests) {
    if (!usable(r.scheduled_ms) || !r.send_lag_ms || !std::isfinite(*r.send_lag_ms)) continue;
    length = std::max(length.value_or(0.0), *r.scheduled_ms);
    // One request is enough to fix the origin. A request without a usable start can still lengthen
    // the schedule but cannot place it.
    if (usable(r.start_ms) && !origin) origin = *r.start_ms - *r.send_lag_ms - *r.scheduled_ms;
  }
  if (!origin || !length) return std::nullopt;
  return with_length(*origin + 0.1 * *length, *origin + 0.9 * *length);
}

// `p` is in percent, from 0 to 100. Successes that are not finite are dropped and do not count
// towards the rank.
Tail failure_counted(std::span<const double> successes, std::size_t failures, double p) {
  std::vector<double> kept;
  for (double v : successes) {
    if (std::isfinite(v)) kept.push_back(v);
  }
  const std::size_t n = kept.size() + failures;
  if (n == 0) return {};
  // The rank rule of jsonval::percentile over the successes followed by the failures.
  const double r = (p / 100.0) * static_cast<double>(n - 1);
  // The figure is interpolated between two neighbours, so both must be successes. With 99
  // successes and 1 failure, p99 has rank 98.01 and its upper neighbour, index 99, is the failure.
  // With 199 and 1, rank 197.01 lies between indices 197 and 198, both successes. This test also
  // catches a point with failures alone, before `kept` is indexed.
  if (static_cast<std::size_t>(std::ceil(r)) >= kept.size()) return {std::nullopt, true};
  std::sort(kept.begin(), kept.end());
  const auto lo = static_cast<std::size_t>(std::floor(r));
  const auto hi = static_cast<std::size_t>(std::ceil(r));
  return {kept[lo] + (r - static_cast<double>(lo)) * (kept[hi] - kept[lo]), false};
}

namespace {

bool inside(const Window& w, double ms) { return ms >= w.from_ms && ms < w.to_ms; }

// Output tokens of the events of `r` that arrived inside `w`.
double tokens_inside(const TimedRequest& r, const Window& w) {
  if (!usable(r.start_ms) || !usable(r.ttft_ms)) return 0;
  const double per_event =
      static_cast<double>(r.output_tokens) / static_cast<double>(r.itl_ms.size() + 1);
  double t = *r.start_ms + *r.ttft_ms;
  double tokens = inside(w, t) ? per_event : 0;
  for (double gap : r.itl_ms) {
    // An unusable gap counts as zero: its event is placed at the instant of the one before and
    // still brings its share of tokens.
    t += std::isfinite(gap) && gap > 0 ? gap : 0;
    if (inside(w, t)) tokens += per_event;
  }
  return tokens;
}

}  // namespace

// Each kind of figure has its own test for being inside: tokens by the arrival of their event,
// completions by the request's end, latencies and the request counts by its start. A request begun
// before the window can therefore add tokens and a completion without adding a latency.
Figures figures_in(std::span<const TimedRequest> requests, const Window& window) {
  Figures f;
  std::vector<double> ttft, itl, e2e;
  double tokens = 0;
  std::uint32_t completions = 0;
  for (const TimedRequest& r : requests) {
    // Taken before the filters below, so failed requests and those begun outside the window still
    // give the tokens that arrived inside it.
    tokens += tokens_inside(r, window);
    if (!r.failed && usable(r.end_ms) && inside(window, *r.end_ms)) ++completions;
    if (!usable(r.start_ms) || !inside(window, *r.start_ms)) continue;
    ++f.requests;
    if (r.failed) {
      ++f.failed;
      continue;
    }
    if (r.ttft_ms) ttft.push_back(*r.ttft_ms);
    if (r.e2el_ms) e2e.push_back(*r.e2el_ms);
    itl.insert(itl.end(), r.itl_ms.begin(), r.itl_ms.end());
  }
  f.ttft_p50_ms = jsonval::percentile(ttft, 50);
  f.ttft_p99_ms = jsonval::percentile(ttft, 99);
  f.itl_p50_ms = jsonval::percentile(itl, 50);
  f.itl_p99_ms = jsonval::percentile(itl, 99);
  f.e2e_p50_ms = jsonval::percentile(e2e, 50);
  f.e2e_p99_ms = jsonval::percentile(e2e, 99);
  f.ttft_p99_failures = failure_counted(ttft, f.failed, 99);
  f.e2e_p99_failures = failure_counted(e2e, f.failed, 99);
  // A window of no length leaves both rates empty instead of dividing by zero.
  if (window.seconds() > 0) {
    f.output_tps = tokens / window.seconds();
    f.requests_per_s = completions / window.seconds();
  }
  return f;
}

Figures whole_figures(std::span<const TimedRequest> requests) {
  std::optional<double> first, last;
  for (const TimedRequest& r : requests) {
    if (!usable(r.start_ms)) continue;
    const double end = usable(r.end_ms) ? std::max(*r.end_ms, *r.start_ms) : *r.start_ms;
    first = std::min(first.value_or(*r.start_ms), *r.start_ms);
    last = std::max(last.value_or(end), end);
  }
  // Every start inside: the window closes just after the last end.
  const Window all = first ? Window{*first, std::nextafter(*last, INFINITY)} : Window{0, 0};
  Figures f = figures_in(requests, all);
  // Requests that never started still failed: they count in the tails.
  for (const TimedRequest& r : requests) {
    if (!usable(r.start_ms) && r.failed) ++f.failed, ++f.requests;
  }
  // figures_in ranked its tails with the started failures alone, so both are worked out again with
  // the larger count. With 50 successes and one request that failed before it started, the p99
  // rank becomes 49.5 of 51 values and falls among the failures.
  std::vector<double> ttft, e2e;
  for (const TimedRequest& r : requests) {
    if (r.failed) continue;
    if (r.ttft_ms) ttft.push_back(*r.ttft_ms);
    if (r.e2el_ms) e2e.push_back(*r.e2el_ms);
  }
  f.ttft_p99_failures = failure_counted(ttft, f.failed, 99);
  f.e2e_p99_failures = failure_counted(e2e, f.failed, 99);
  return f;
}

bool differs(std::optional<double> whole, std::optional<double> steady, double share) {
  if (!whole || !steady || !std::isfinite(*whole) || !std::isfinite(*steady)) return false;
  const double base = std::abs(*whole);
  // There is no relative difference from zero, so a steady figure other than zero counts as
  // differing.
  if (base == 0) return *steady != 0;
  // The limit itself does not count: at a share of 0.10, 200 against 220 is no difference, while
  // 200 against 221 is.
  return std::abs(*steady - *whole) / base > share;
}

}  // namespace tavrin::timeline
