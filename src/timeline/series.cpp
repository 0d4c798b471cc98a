// The per-second series of a point.
#include <algorithm>
#include <cmath>

#include "jsonval/jsonval.h"
#include "timeline/timeline.h"

namespace tavrin::timeline {

namespace {

// Refuses a missing, infinite, NaN or negative time. The arithmetic below relies on this, since
// such a value would spoil the second it is filed under.
bool usable(std::optional<double> ms) { return ms && std::isfinite(*ms) && *ms >= 0; }

// The samples of one second, before their percentiles.
struct Bucket {
  // ttft and lags are filed under the second their request started in, gaps under the second each
  // gap ended in.
  std::vector<double> ttft, gaps, lags;
};

class Series {
 public:
  // `count` must be at least 1, because at() takes the index of the last second.
  Series(double first_s, std::size_t count) : first_s_(first_s), seconds_(count), buckets_(count) {
    for (std::size_t i = 0; i < count; ++i) seconds_[i].t_s = first_s + static_cast<double>(i);
  }

  // The second `ms` falls in, clamped to the series.
  std::size_t at(double ms) const {
    // With first_s_ 12, an instant of 14,500 ms gives floor(14.5) - 12 = 2. The clamping is done
    // on the double, because converting one outside the range of size_t is undefined.
    const double k = std::floor(ms / 1000.0) - first_s_;
    if (!(k > 0)) return 0;
    const std::size_t last = seconds_.size() - 1;
    return k >= static_cast<double>(last) ? last : static_cast<std::size_t>(k);
  }

  // The caller has checked that start_ms is usable. An end before the start is raised to the
  // start, and a missing end leaves the request with no time in flight.
  void add(const TimedRequest& r) {
    const double start = *r.start_ms;
    const double end = usable(r.end_ms) ? std::max(*r.end_ms, start) : start;
    add_span(&Second::in_flight, start, end);
    if (usable(r.send_lag_ms)) {
      add_span(&Second::queued, start - *r.send_lag_ms, start);
      buckets_[at(start)].lags.push_back(*r.send_lag_ms);
    }
    if (r.failed) {
      ++seconds_[at(end)].failures;
    } else if (usable(r.end_ms)) {
      ++seconds_[at(end)].completions;
    }
    if (!usable(r.ttft_ms)) return;
    buckets_[at(start)].ttft.push_back(*r.ttft_ms);
    // n gaps separate n + 1 events: 12 tokens with 3 gaps give 3 tokens per event.
    const double per_event = static_cast<double>(r.output_tokens) /
                             static_cast<double>(r.itl_ms.size() + 1);
    double t = start + *r.ttft_ms;
    seconds_[at(t)].output_tokens += per_event;
    for (double gap : r.itl_ms) {
      // Skipping such a gap keeps `t` a number that does not run backwards.
      if (!std::isfinite(gap) || gap < 0) continue;
      t += gap;
      Bucket& b = buckets_[at(t)];
      b.gaps.push_back(gap);
      seconds_[at(t)].output_tokens += per_event;
    }
  }

  std::vector<Second> finish() {
    for (std::size_t i = 0; i < seconds_.size(); ++i) {
      Second& s = seconds_[i];
      s.ttft_p50_ms = jsonval::percentile(buckets_[i].ttft, 50);
      s.ttft_p99_ms = jsonval::percentile(buckets_[i].ttft, 99);
      s.gap_p50_ms = jsonval::percentile(buckets_[i].gaps, 50);
      s.gap_p99_ms = jsonval::percentile(buckets_[i].gaps, 99);
      s.send_lag_p50_ms = jsonval::percentile(buckets_[i].lags, 50);
      s.send_lag_p99_ms = jsonval::percentile(buckets_[i].lags, 99);
    }
    // The seconds are moved out, so finish() is the last call on a series.
    return std::move(seconds_);
  }

 private:
  // Adds to `count` the share of each second the span [start, end) covers; a span before the
  // series' first second counts only from it.
  void add_span(double Second::*count, double start, double end) {
    // In a series from 10 s, a span from 10,400 to 12,100 ms adds 0.6, 1 and 0.1 to its three
    // seconds. An end exactly on a boundary also visits the second it opens, where the overlap is
    // zero and nothing is added.
    for (std::size_t k = at(start); k <= at(end); ++k) {
      const double from = std::max(start, seconds_[k].t_s * 1000.0);
      const double to = std::min(end, (seconds_[k].t_s + 1.0) * 1000.0);
      if (to > from) seconds_[k].*count += (to - from) / 1000.0;
    }
  }

  double first_s_;
  std::vector<Second> seconds_;
  std::vector<Bucket> buckets_;
};

}  // namespace

std::vector<Second> per_second(std::span<const TimedRequest> requests) {
  std::optional<double> first, last;
  for (const TimedRequest& r : requests) {
    if (!usable(r.start_ms)) continue;
    const double end = std::max(usable(r.end_ms) ? *r.end_ms : *r.start_ms, *r.start_ms);
    first = std::min(first.value_or(*r.start_ms), *r.start_ms);
    last = std::max(last.value_or(end), end);
  }
  if (!first) return {};
  const double first_s = std::floor(*first / 1000.0);
  // Both end seconds count: 12.3 s to 14.0 s covers 12, 13 and 14, so 3. The limit is checked
  // before the conversion and the allocation, so a wild time in the input cannot ask for a huge
  // series.
  const double span_s = std::floor(*last / 1000.0) - first_s + 1.0;
  if (!(span_s <= static_cast<double>(kMaxSeconds))) return {};
  Series series(first_s, static_cast<std::size_t>(span_s));
  for (const TimedRequest& r : requests) {
    if (usable(r.start_ms)) series.add(r);
  }
  return series.finish();
}

}  // namespace tavrin::timeline
