// Records of measured points and the pure arithmetic that the phases decide with: point sizes,
// probe disqualification, the service-level objective (SLO), bisection, repeats, pruning
// bounds, solidity and the ladder summary behind the result columns.
//
// Statistics are the point statistics object of the load generator. Reading a key follows
// jsonval::num: a JSON number that is finite, else nothing. No function here fails or keeps
// state; unusable inputs give absent results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/sample.h"
#include "jsonval/jsonval.h"
#include "ladder/capacity.h"
#include "suite/v2/suite.h"

namespace tavrin::ladder {

using jsonval::Json;
using suite::v2::LoadProfile;
using suite::v2::Objective;

// One measured point.
struct LadderPoint {
  std::optional<double> avg_power_w;   // mean board power over the point, W
  std::optional<double> peak_power_w;  // highest power sample over the point, W
  Json stats = Json::object();         // the point statistics
  std::uint32_t concurrency = 0;       // requests kept in flight
  std::uint32_t num_prompts = 0;       // requests planned (prompts_for_point)
  bool bisection = false;              // measured by the bisection
  bool engine_stopped = false;         // ended early: the engine stopped answering
};

// A point that completed no request.
struct FailedPoint {
  Json failure_counts;      // copied from the statistics, null when missing
  Json http_status_counts;  // likewise
  std::uint32_t concurrency = 0;
  std::uint32_t num_prompts = 0;
  bool bisection = false;
};
// A member of the statistics, copied unchanged; null when missing or `stats` is no object.
Json stat_or_null(const Json& stats, std::string_view key);

// The failed-point record of a measured point (counts copied, null where missing).
FailedPoint failed_point_from(const LadderPoint& point);

struct SloPoint {
  std::uint32_t concurrency = 0;
  std::optional<bool> holds;  // slo_holds_at of the point; absent when unknown
};

// What the search phases measure besides the ladder points.
struct V4Measures {
  std::optional<KvCapacity> kv_capacity;
  std::vector<FailedPoint> failed_points;            // in the order they failed
  std::vector<LadderPoint> repeat_points;            // re-measurements of the repeats phase
  std::optional<std::vector<double>> repeat_values;  // primary values; only with >= 2
  std::optional<Objective> objective;                // absent in a disqualified run's record
  // Open-loop points (objective `rate`), in measurement order, repeats excluded. Their
  // statistics carry the open-loop view ("offered_rps", "ttft_from_schedule_ms", ...).
  std::vector<LadderPoint> rate_points;
};

struct ConcurrencyErrorRate {
  std::uint32_t concurrency = 0;
  double error_rate = 0.0;  // share of planned requests that did not complete, 0 ... 1
};

struct Solidity {
  std::optional<double> error_rate_max;
  std::optional<double> completion_integrity;  // completed / planned over all points
  std::vector<ConcurrencyErrorRate> error_rate_by_concurrency;  // points, then failed points
};

// Finding of the pruning check that a recipe is dominated.
struct PruningOutcome {
  std::optional<std::int64_t> incumbent_benchmark_id;
  std::string bar_metric;  // one of the bar metric names below
  double bar_value = 0.0;
  double bound = 0.0;      // the optimistic bound computed for the bar
  std::uint32_t rung = 0;  // concurrency of the ladder point just measured
};

// One field per result column, under the column's name. Latencies in ms, power in W.
struct LadderSummary {
  std::optional<double> ttft_ms;
  std::optional<double> tokens_per_sec_single;
  std::optional<double> tokens_per_sec_multi;
  std::optional<double> ttft_p50_ms;
  std::optional<double> ttft_p99_ms;
  std::optional<double> itl_p50_ms;
  std::optional<double> itl_p99_ms;
  std::optional<double> e2e_p50_ms;
  std::optional<double> e2e_p99_ms;
  std::optional<double> goodput_rps;
  std::optional<std::uint32_t> goodput_concurrency;
  std::string slo_version;
  std::optional<double> avg_power_w;
  std::optional<double> max_power_w;
  std::optional<std::uint32_t> c_slo_max;
  std::optional<double> kv_capacity;
  std::optional<double> cv_primary;
  std::optional<double> error_rate_max;
  std::optional<double> completion_integrity;
  std::optional<double> vram_peak_gb;
  bool rate_objective = false;          // the run measured rate points: rate_slo_max applies
  std::optional<double> rate_slo_max;   // requests per second
};

// Pruning bar metrics; the value is the code optimistic_bound takes.
enum class BarMetric : std::uint8_t {
  ItlP50Ms = 0,           // "itl_p50_ms", lower is better
  E2eP50Ms = 1,           // "e2e_p50_ms", lower is better
  GoodputRps = 2,         // "goodput_rps", higher is better
  TokensPerSecMulti = 3,  // "tokens_per_sec_multi", higher is better
  TpsPerWatt = 4,         // "tps_per_watt", higher is better
};
std::string_view bar_metric_name(BarMetric metric);
std::optional<BarMetric> parse_bar_metric(std::string_view name);  // exact
bool bar_higher_is_better(BarMetric metric);

// Requests for one point: ceil(c / max(seconds, 0.1) * target), at least 15 at c = 1 and 100
// otherwise, at most min(corpus, 2000) when capped (else 2000), and at least 1. The cap wins
// over the floor. A NaN estimate counts as 0.1 s.
std::uint64_t prompts_for_point(std::uint32_t concurrency, bool capped, std::uint32_t corpus_size,
                                double request_seconds, double target_seconds);

// Seconds one request of the profile takes, from the probe: (ttft + tokens * itl) / 1000,
// clamped to 1 ... 600; 10 without a measurement or its ttft. `probe` may be null.
double estimate_request_seconds(LoadProfile profile, const stream::ProbeMeasured* probe);

// The disqualification text for a probe beyond the profile's caps, or nothing. `probe` may be
// null (no measurement: never disqualified).
std::optional<std::string> check_disqualification(LoadProfile profile,
                                                  const stream::ProbeMeasured* probe);

// A point's failed requests (the sum of its "failure_counts") and the requests it sent (that plus
// "completed"); zeros for a null `stats`.
struct SentRequests {
  double failed = 0;
  double sent = 0;
};
SentRequests sent_requests(const Json* stats);

// The SLO verdict (suite::v2::slo_holds) of a closed-loop point: its sent_requests and its
// "p99_ttft_ms" and "p99_tpot_ms". A failed request is a miss of every latency bound, so too
// many failures give false whatever the completed requests show; else unknown when either figure
// is missing or `stats` is null.
std::optional<bool> slo_holds_at(const Json* stats);

// "output_throughput", else "total_token_throughput".
std::optional<double> point_throughput(const Json& stats);

// Concurrency >= 2, >= 100 planned requests, a non-negative integer "good" <= num_prompts with
// good / num_prompts >= 0.99, and a readable "request_goodput".
bool goodput_eligible(const LadderPoint& point);

// The objective's primary value from `stats` (null: nothing); efficiency divides the output
// throughput by the point's average power, which must be > 0.
std::optional<double> primary_metric_value(Objective objective, const Json* stats,
                                           const LadderPoint& point);

// Where the repeats run: c = 1 for interactive and single_shot (if measured), the goodput
// concurrency for serving when known, else the point with the highest output throughput
// (earliest on ties).
std::optional<std::uint32_t> repeat_concurrency(Objective objective,
                                                std::span<const LadderPoint> points,
                                                std::optional<std::uint32_t> goodput_concurrency);

// Midpoint between the highest passing concurrency and the lowest failing one above it;
// nothing when they are adjacent, the midpoint is already listed, or either side is missing.
std::optional<std::uint32_t> next_bisection_concurrency(std::span<const SloPoint> slo_points);

// The best value the bar metric could still reach if the ladder went on; nothing until it
// can be bounded.
std::optional<double> optimistic_bound(BarMetric metric, std::span<const LadderPoint> points,
                                       std::uint32_t max_parallel);

// Per-point error rates and the run's completion integrity; points without planned requests
// are skipped, failed points count as rate 1.
Solidity compute_solidity(std::span<const LadderPoint> points, std::span<const FailedPoint> failed);

// Highest concurrency where the SLO holds; 0 when every known result fails; absent when no
// point has a known result.
std::optional<std::uint32_t> compute_c_slo_max(std::span<const LadderPoint> points);

// The summary behind the result columns; rounded where produced (latencies and rates to 2
// places, variation and solidity to 4).
LadderSummary summarize_ladder(std::span<const LadderPoint> points, const V4Measures& measures,
                               std::optional<double> vram_peak_gb);

// --- Open-loop (rate) points ----------------------------------------------------------------

// Rates a sweep measures between the lowest and the highest sustainable rate.
inline constexpr std::size_t kSweepRates = 8;
// The rate bisection stops once the highest passing and the lowest failing rate are within
// this share of the failing one: finer steps are within a point's own noise.
inline constexpr double kRateBisectionTolerance = 0.01;

// Requests of a rate point when the job does not say: the rate times the ladder's target
// duration (75 s), within 100 ... 2000 (the goodput floor and the per-point cap).
std::uint32_t rate_point_requests(double rate);

// The sweep's rates: kSweepRates evenly spaced from `lo` to `hi`, both included; just `lo`
// when `hi` is not above it; none when `lo` is not a positive number.
std::vector<double> sweep_rates(double lo, double hi);

// The SLO seen by users arriving on the schedule: suite::v2::slo_holds with
// "ttft_from_schedule_ms"."p99" for the time to first token (false when too many failed);
// otherwise unknown when either figure is missing or `stats` is null.
std::optional<bool> rate_slo_holds_at(const Json* stats);

struct SloRate {
  double rate = 0.0;
  std::optional<bool> holds;
};

// Midpoint between the highest passing rate and the lowest failing one above it; nothing
// when nothing fails above the pass, the two are within kRateBisectionTolerance, or the
// midpoint is already listed. When every measured rate failed, half the lowest of them (the
// bracket from below), unless that is listed too.
std::optional<double> next_bisection_rate(std::span<const SloRate> rates);

// The highest "offered_rps" among points whose rate_slo_holds_at is true; none when none is.
std::optional<double> compute_rate_slo_max(std::span<const LadderPoint> rate_points);

}  // namespace tavrin::ladder
