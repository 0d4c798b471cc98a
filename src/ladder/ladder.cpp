/*
 * Turns probe results and point statistics into the decisions of a load ladder: how many requests
 * a point sends, whether the SLO holds, which concurrency to try next, when a bound is known, and
 * what the final summary says. Values are read from the JSON statistics as optionals, and an
 * absent one stays distinct from zero or false on its way through, so "unknown" is not mistaken
 * for "failed". slo_holds_at supplies the verdicts behind the goodput bound and c_slo_max, and
 * goodput_eligible guards the goodput figures. summarize_ladder works on the collected points and
 * measures, so it belongs after the measuring.
 */
#include "ladder/ladder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "figures/figures.h"

namespace tavrin::ladder {

using figures::Figure;
using jsonval::num;
using jsonval::round_opt;
namespace v2 = suite::v2;

namespace {

// Keeps the divisor in prompts_for_point away from zero.
constexpr double kMinRequestSeconds = 0.1;
constexpr double kDefaultRequestSeconds = 10.0;
constexpr double kMinEstimateSeconds = 1.0;
constexpr double kMaxEstimateSeconds = 600.0;
// Stands in when the probe has a ttft but no inter-token latency.
constexpr double kDefaultItlMs = 30.0;
constexpr std::uint32_t kGoodputMinConcurrency = 2;

// Output tokens a request of each profile is assumed to produce, in LoadProfile order.
constexpr std::array<double, 5> kEstimateOutputTokens = {256, 128, 1024, 128, 128};

// The position is the BarMetric value; bar_metric_name and parse_bar_metric both depend on this
// order.
constexpr std::array<std::string_view, 5> kBarMetricNames = {
    "itl_p50_ms", "e2e_p50_ms", "goodput_rps", "tokens_per_sec_multi", "tps_per_watt"};

// Converting an out-of-range double to an integer is undefined behavior in C++, so the limits are
// tested before the cast.
std::int64_t saturating_int64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // The comparison is strict because -2^63 itself fits in the type.
  if (v < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Shortest decimal text that reads back to `v`, with no exponent and no fraction when whole.
std::string plain_number(double v) {
  // Fixed notation can be long: the largest doubles have 309 digits before the point and the
  // smallest need over 320 characters, so 400 leaves room and the result code is not consulted.
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

std::string one_decimal(double v) {
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 1);
  return std::string(buf.data(), res.ptr);
}

// `observed` arrives as text so that a timeout can pass "> cap" where a measured probe passes a
// number.
std::string ttft_message(const std::string& observed, LoadProfile profile) {
  return "TTFT " + observed + " ms exceeds the " + plain_number(v2::ttft_cap_ms(profile)) +
         " ms cap for profile " + std::string(v2::profile_name(profile));
}

// A non-negative JSON integer under `key`; floats and negative values do not count.
std::optional<std::uint64_t> count_at(const Json& stats, std::string_view key) {
  if (!stats.is_object()) return std::nullopt;
  auto it = stats.find(key);
  if (it == stats.end()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers as separate types, so a non-negative count
  // can arrive as either.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Eligibility without the share of good requests: the shape a goodput point must have.
bool goodput_candidate(const LadderPoint& p) {
  // Kept apart from goodput_eligible so that summarize_goodput can tell a point that was measured
  // but fell short from one that was never large enough to count.
  return p.concurrency >= kGoodputMinConcurrency && p.num_prompts >= v2::kMinPromptsGoodputPoint &&
         count_at(p.stats, "good").has_value() && num(p.stats, "request_goodput").has_value();
}

// The pointer refers into the caller's span and is valid only as long as those points are. With
// several points at one concurrency the earliest is returned.
const LadderPoint* first_at(std::span<const LadderPoint> points, std::uint32_t concurrency) {
  for (const auto& p : points) {
    if (p.concurrency == concurrency) return &p;
  }
  return nullptr;
}

bool has_point_at(std::span<const LadderPoint> points, std::uint32_t concurrency) {
  return first_at(points, concurrency) != nullptr;
}

// Index of the point with the largest readable `key`; the earlier wins on equal values.
std::optional<std::size_t> best_by(std::span<const LadderPoint> points, std::string_view key) {
  std::optional<std::size_t> best;
  std::optional<double> best_value;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto v = num(points[i].stats, key);
    // A point without a readable value is passed over, so it neither wins nor blocks a later one.
    if (v && (!best_value || *v > *best_value)) {
      best = i;
      best_value = v;
    }
  }
  return best;
}

std::optional<double> max_of(std::span<const LadderPoint> points, std::string_view key) {
  const auto i = best_by(points, key);
  if (!i) return std::nullopt;
  return num(points[*i].stats, key);
}

// Sample coefficient of variation of the finite values; needs two values and a non-zero mean.
std::optional<double> coefficient_of_variation(const std::vector<double>& values) {
  std::vector<double> kept;
  for (double v : values) {
    if (std::isfinite(v)) kept.push_back(v);
  }
  if (kept.size() < 2) return std::nullopt;
  // Minus zero is the exact identity of floating-point addition. A sum of zeros still compares
  // equal to 0.0 below.
  double sum = -0.0;
  for (double v : kept) sum += v;
  const double n = static_cast<double>(kept.size());
  const double m = sum / n;
  if (m == 0.0) return std::nullopt;
  double squares = 0.0;
  for (double v : kept) squares += (v - m) * (v - m);
  // Dividing by n - 1 is why two values are needed. For 9 and 11 the mean is 10, the squares sum
  // to 2, and the result is sqrt(2) / 10, about 0.141. The absolute value keeps it positive for a
  // negative mean.
  return std::fabs(std::sqrt(squares / (n - 1.0)) / m);
}

}  // namespace

Json stat_or_null(const Json& stats, std::string_view key) {
  if (!stats.is_object()) return nullptr;
  auto it = stats.find(key);
  return it == stats.end() ? Json(nullptr) : *it;
}

FailedPoint failed_point_from(const LadderPoint& point) {
  // Of the statistics, just these two members survive; power readings and engine_stopped are not
  // carried over.
  return FailedPoint{stat_or_null(point.stats, "failure_counts"),
                     stat_or_null(point.stats, "http_status_counts"), point.concurrency,
                     point.num_prompts, point.bisection};
}

std::string_view bar_metric_name(BarMetric metric) {
  return kBarMetricNames[static_cast<std::size_t>(metric)];
}

std::optional<BarMetric> parse_bar_metric(std::string_view name) {
  for (std::size_t i = 0; i < kBarMetricNames.size(); ++i) {
    if (kBarMetricNames[i] == name) return static_cast<BarMetric>(i);
  }
  return std::nullopt;
}

bool bar_higher_is_better(BarMetric metric) {
  // The latencies are named and everything else counts as higher-is-better, so a new latency
  // metric must be added here.
  return metric != BarMetric::ItlP50Ms && metric != BarMetric::E2eP50Ms;
}

std::uint64_t prompts_for_point(std::uint32_t concurrency, bool capped, std::uint32_t corpus_size,
                                double request_seconds, double target_seconds) {
  // std::max would return a NaN first argument unchanged, hence the separate test.
  const double s = std::isnan(request_seconds) ? kMinRequestSeconds
                                               : std::max(request_seconds, kMinRequestSeconds);
  // Concurrency 32 at 8 s per request finishes 4 requests a second, so a 75 s target needs 300.
  // Saturation keeps an enormous product from breaking the cast.
  const std::int64_t raw =
      saturating_int64(std::ceil(static_cast<double>(concurrency) / s * target_seconds));
  const std::int64_t floor_count =
      concurrency == 1 ? v2::kMinPromptsC1 : v2::kMinPromptsGoodputPoint;
  const std::int64_t cap = capped ? std::min<std::int64_t>(corpus_size, v2::kMaxPromptsPerPoint)
                                  : v2::kMaxPromptsPerPoint;
  std::int64_t n = std::max(raw, floor_count);
  // Applied after the floor: concurrency 8 with a capped corpus of 40 is raised to 100, then cut
  // to 40. An empty corpus gives 0 here, which the last line lifts to 1.
  n = std::min(n, cap);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 1));
}

double estimate_request_seconds(LoadProfile profile, const stream::ProbeMeasured* probe) {
  if (probe == nullptr || !probe->ttft_ms) return kDefaultRequestSeconds;
  const double itl = probe->itl_ms.value_or(kDefaultItlMs);
  const double tokens = kEstimateOutputTokens[static_cast<std::size_t>(profile)];
  // A ttft of 500 ms and 256 tokens at 20 ms each give (500 + 5120) / 1000 = 5.62 s.
  const double seconds = (*probe->ttft_ms + tokens * itl) / 1000.0;
  return std::min(std::max(seconds, kMinEstimateSeconds), kMaxEstimateSeconds);
}

std::optional<std::string> check_disqualification(LoadProfile profile,
                                                  const stream::ProbeMeasured* probe) {
  if (probe == nullptr) return std::nullopt;
  const double ttft_cap = v2::ttft_cap_ms(profile);
  // Tested first because a timed-out probe may have no ttft, and would otherwise be reported as a
  // stream that ended without a token.
  if (probe->timed_out) return ttft_message("> " + plain_number(ttft_cap), profile);
  if (probe->ttft_ms && *probe->ttft_ms > ttft_cap) {
    // The cap is compared with the raw value; rounding affects only the text.
    return ttft_message(plain_number(std::round(*probe->ttft_ms)), profile);
  }
  // A probe marked profile_unavailable is exempt: its silence does not disqualify.
  if (!probe->ttft_ms && probe->output_tokens == 0 && !probe->profile_unavailable) {
    return "probe stream ended without producing a first token";
  }
  const double itl_cap = v2::itl_cap_ms(profile);
  // The rate in the text is the reciprocal of the mean: 50 ms per token reads as 20.0 tok/s.
  if (probe->itl_ms && *probe->itl_ms > itl_cap) {
    return "mean ITL " + plain_number(std::round(*probe->itl_ms)) + " ms exceeds the " +
           plain_number(itl_cap) + " ms cap (\u2248 " + one_decimal(1000.0 / *probe->itl_ms) +
           " tok/s)";
  }
  return std::nullopt;
}

SentRequests sent_requests(const Json* stats) {
  if (stats == nullptr || !stats->is_object()) return {};
  const auto completed = num(stats, "completed");
  const auto counts = stats->find("failure_counts");
  double failed = 0;
  if (counts != stats->end() && counts->is_object()) {
    for (const auto& [reason, n] : counts->items()) {
      // Entries that are not numbers are skipped. With "completed" 95 and failure counts of 3 and
      // 2, the result is 5 failed of 100 sent.
      if (n.is_number()) failed += n.get<double>();
    }
  }
  return {failed, completed.value_or(0) + failed};
}

std::optional<bool> slo_holds_at(const Json* stats) {
  // Failures travel with the percentiles because those describe completed requests, and a point
  // that dropped many could otherwise look fast.
  const SentRequests r = sent_requests(stats);
  return v2::slo_holds(r.failed, r.sent, figures::read(stats, Figure::TtftP99),
                       figures::read(stats, Figure::TpotP99));
}

std::optional<double> point_throughput(const Json& stats) {
  if (auto v = num(stats, "output_throughput")) return v;
  return num(stats, "total_token_throughput");
}

bool goodput_eligible(const LadderPoint& p) {
  if (!goodput_candidate(p)) return false;
  // Dereferencing is sound because goodput_candidate has just established that the count exists.
  const auto good = *count_at(p.stats, "good");
  // More good requests than planned ones means inconsistent statistics, so the point is refused
  // rather than given a share above 1.
  if (good > p.num_prompts) return false;
  // 198 good of 200 is exactly 0.99 and passes; 197 does not. The divisor cannot be zero, since a
  // candidate has at least the minimum number of prompts.
  return static_cast<double>(good) / static_cast<double>(p.num_prompts) >= v2::kSloGoodFraction;
}

std::optional<double> primary_metric_value(Objective objective, const Json* stats,
                                           const LadderPoint& point) {
  const auto value = num(stats, v2::primary_field(objective));
  if (!value || !v2::per_watt(objective)) return value;
  // Missing or zero power gives no value instead of an infinite one.
  if (!point.avg_power_w || !(*point.avg_power_w > 0.0)) return std::nullopt;
  return *value / *point.avg_power_w;
}

std::optional<std::uint32_t> repeat_concurrency(Objective objective,
                                                std::span<const LadderPoint> points,
                                                std::optional<std::uint32_t> goodput_concurrency) {
  if (points.empty()) return std::nullopt;
  switch (objective) {
    // These two do not fall back to the throughput search below: without a point at concurrency 1
    // there is nowhere to repeat.
    case Objective::Interactive:
    case Objective::SingleShot:
      if (has_point_at(points, 1)) return 1u;
      return std::nullopt;
    case Objective::Serving:
      // Without a known goodput concurrency, serving leaves the switch and uses the
      // best-throughput point.
      if (goodput_concurrency) return goodput_concurrency;
      break;
    case Objective::Throughput:
    case Objective::Efficiency:
    case Objective::Rate:
      break;
  }
  const auto best = best_by(points, "output_throughput");
  if (!best) return std::nullopt;
  return points[*best].concurrency;
}

std::optional<std::uint32_t> next_bisection_concurrency(std::span<const SloPoint> slo_points) {
  std::optional<std::uint32_t> lo;
  for (const auto& s : slo_points) {
    // An absent verdict equals neither true nor false, so unknown points move neither end of the
    // bracket.
    if (s.holds == true && (!lo || s.concurrency > *lo)) lo = s.concurrency;
  }
  if (!lo) return std::nullopt;
  std::optional<std::uint32_t> hi;
  // A second pass is needed because the upper end is defined relative to the final `lo`; a failure
  // below it is ignored.
  for (const auto& s : slo_points) {
    if (s.holds == false && s.concurrency > *lo && (!hi || s.concurrency < *hi)) hi = s.concurrency;
  }
  if (!hi || *hi - *lo <= 1) return std::nullopt;
  // Passing at 8 and failing at 16 gives 12; if 12 then passes, the next is 14. Since `hi` is
  // above `lo`, the subtraction cannot wrap, and this form cannot overflow as a sum of both could.
  const std::uint32_t mid = *lo + (*hi - *lo) / 2;
  // A listed midpoint with an unknown verdict leaves the bracket unchanged, so without this test
  // the same concurrency would be proposed again and again.
  for (const auto& s : slo_points) {
    if (s.concurrency == mid) return std::nullopt;
  }
  return mid;
}

std::optional<double> optimistic_bound(BarMetric metric, std::span<const LadderPoint> points,
                                       std::uint32_t max_parallel) {
  switch (metric) {
    case BarMetric::ItlP50Ms:
    case BarMetric::E2eP50Ms: {
      // Latency at concurrency 1 is taken as the lowest the ladder can show, so that one point
      // sets the bound.
      const LadderPoint* c1 = first_at(points, 1);
      if (c1 == nullptr) return std::nullopt;
      return figures::read(c1->stats,
                           metric == BarMetric::ItlP50Ms ? Figure::ItlP50 : Figure::E2eP50);
    }
    case BarMetric::GoodputRps: {
      // While no point has broken the SLO, more load might still raise goodput, so there is no
      // bound yet. After a violation the best eligible goodput is the bound, or 0 if no point
      // qualifies.
      const bool violated = std::any_of(points.begin(), points.end(), [](const LadderPoint& p) {
        return slo_holds_at(&p.stats) == false;
      });
      if (!violated) return std::nullopt;
      double best = 0.0;
      for (const auto& p : points) {
        if (goodput_eligible(p)) best = std::max(best, *num(p.stats, "request_goodput"));
      }
      return best;
    }
    case BarMetric::TokensPerSecMulti:
    case BarMetric::TpsPerWatt: {
      // Throughput may keep rising until the top rung, so the bound waits for a point at
      // max_parallel.
      if (!has_point_at(points, max_parallel)) return std::nullopt;
      const auto best = max_of(points, "output_throughput");
      if (metric == BarMetric::TokensPerSecMulti || !best) return best;
      std::optional<double> least_power;
      // Best throughput and lowest power may come from different points, which keeps the bound
      // optimistic. With 1000 tok/s at 400 W and 600 tok/s at 200 W it is 1000 / 200 = 5, above
      // the points' own 2.5 and 3.
      for (const auto& p : points) {
        if (p.avg_power_w && *p.avg_power_w > 0.0 &&
            (!least_power || *p.avg_power_w < *least_power)) {
          least_power = p.avg_power_w;
        }
      }
      if (!least_power) return std::nullopt;
      return *best / *least_power;
    }
  }
  return std::nullopt;
}

Solidity compute_solidity(std::span<const LadderPoint> points,
                          std::span<const FailedPoint> failed) {
  Solidity out;
  double completed_sum = 0.0;
  double planned_sum = 0.0;
  for (const auto& p : points) {
    const auto completed = num(p.stats, "completed");
    if (!completed || p.num_prompts == 0) continue;
    const double planned = p.num_prompts;
    // The clamp keeps the rate at 0 when more requests completed than were planned.
    const double rate = std::clamp((planned - *completed) / planned, 0.0, 1.0);
    out.error_rate_by_concurrency.push_back({p.concurrency, rate});
    completed_sum += *completed;
    planned_sum += planned;
  }
  // Failed points add to the planned total but not to the completed one. One point with 90 of 100
  // done and a failed point of 100 give rates 0.1 and 1, and an integrity of 90 / 200 = 0.45.
  for (const auto& f : failed) {
    if (f.num_prompts == 0) continue;
    out.error_rate_by_concurrency.push_back({f.concurrency, 1.0});
    planned_sum += f.num_prompts;
  }
  // Past this return planned_sum is above zero, because each entry added a non-zero count.
  if (out.error_rate_by_concurrency.empty()) return out;
  double worst = 0.0;
  for (const auto& e : out.error_rate_by_concurrency) worst = std::max(worst, e.error_rate);
  out.error_rate_max = worst;
  out.completion_integrity = completed_sum / planned_sum;
  return out;
}

std::optional<std::uint32_t> compute_c_slo_max(std::span<const LadderPoint> points) {
  std::optional<std::uint32_t> best;
  bool any_known = false;
  for (const auto& p : points) {
    const auto holds = slo_holds_at(&p.stats);
    any_known = any_known || holds.has_value();
    // Lower rungs need not pass: holding at 4, failing at 8 and holding at 16 gives 16.
    if (holds == true && (!best || p.concurrency > *best)) best = p.concurrency;
  }
  if (!best && any_known) return 0u;
  return best;
}

namespace {

// The fields read from the first point at concurrency 1.
void summarize_c1(const LadderPoint& c1, LadderSummary& s) {
  auto at = [&](Figure f) { return round_opt(figures::read(c1.stats, f), 2); };
  s.ttft_ms = at(Figure::TtftMean);
  // Statistics without the mean figure may still carry a plain "ttft_ms".
  if (!s.ttft_ms) s.ttft_ms = round_opt(num(c1.stats, "ttft_ms"), 2);
  const auto tpot = figures::read(c1.stats, Figure::TpotMean);
  // A mean of 20 ms per output token becomes 50 tokens per second. The throughput figure is the
  // fallback, since a zero or missing mean cannot be inverted.
  s.tokens_per_sec_single =
      (tpot && *tpot > 0.0) ? round_opt(1000.0 / *tpot, 2) : at(Figure::OutputTps);
  s.ttft_p50_ms = at(Figure::TtftP50);
  s.ttft_p99_ms = at(Figure::TtftP99);
  s.itl_p50_ms = at(Figure::ItlP50);
  s.itl_p99_ms = at(Figure::ItlP99);
  s.e2e_p50_ms = at(Figure::E2eP50);
  s.e2e_p99_ms = at(Figure::E2eP99);
}

void summarize_goodput(std::span<const LadderPoint> points, const V4Measures& measures,
                       LadderSummary& s) {
  std::optional<double> best;
  for (const auto& p : points) {
    if (!goodput_eligible(p)) continue;
    const double v = *num(p.stats, "request_goodput");
    if (!best || v > *best) {
      best = v;
      s.goodput_concurrency = p.concurrency;
    }
  }
  if (best) {
    s.goodput_rps = round_opt(best, 2);
    return;
  }
  // Zero and absent differ: 0 says a goodput-sized point was tried and did not qualify, or failed
  // outright, while absent says none was tried. In both cases goodput_concurrency stays absent.
  const bool measured_but_short = std::any_of(points.begin(), points.end(), goodput_candidate);
  const bool failed_at_goodput_size = std::any_of(
      measures.failed_points.begin(), measures.failed_points.end(), [](const FailedPoint& f) {
        return f.concurrency >= kGoodputMinConcurrency &&
               f.num_prompts >= v2::kMinPromptsGoodputPoint;
      });
  if (measured_but_short || failed_at_goodput_size) s.goodput_rps = 0.0;
}

}  // namespace

LadderSummary summarize_ladder(std::span<const LadderPoint> points, const V4Measures& measures,
                               std::optional<double> vram_peak_gb) {
  LadderSummary s;
  if (const LadderPoint* c1 = first_at(points, 1)) summarize_c1(*c1, s);
  if (const auto best = best_by(points, "output_throughput")) {
    s.tokens_per_sec_multi = round_opt(num(points[*best].stats, "output_throughput"), 2);
    // Power is taken from the point that gave the throughput, so the two columns describe the same
    // load; it stays absent if that point has no reading.
    s.avg_power_w = points[*best].avg_power_w;
  }
  summarize_goodput(points, measures, s);
  s.slo_version = std::string(v2::kSloVersion);
  for (const auto& p : points) {
    if (p.peak_power_w && (!s.max_power_w || *p.peak_power_w > *s.max_power_w)) {
      s.max_power_w = p.peak_power_w;
    }
  }
  s.c_slo_max = compute_c_slo_max(points);
  // The column holds seats at the maximum model length, not tokens.
  if (measures.kv_capacity) s.kv_capacity = measures.kv_capacity->seats_at_max_model_len;
  if (measures.repeat_values) {
    s.cv_primary = round_opt(coefficient_of_variation(*measures.repeat_values), 4);
  }
  // Copied into one vector because compute_solidity takes a single span. Open-loop points count
  // toward solidity; repeat_points are left out.
  std::vector<LadderPoint> measured(points.begin(), points.end());
  measured.insert(measured.end(), measures.rate_points.begin(), measures.rate_points.end());
  const Solidity solidity = compute_solidity(measured, measures.failed_points);
  s.error_rate_max = round_opt(solidity.error_rate_max, 4);
  s.completion_integrity = round_opt(solidity.completion_integrity, 4);
  s.vram_peak_gb = vram_peak_gb;
  // Other objectives leave rate_slo_max absent and the flag false.
  if (measures.objective == Objective::Rate) {
    s.rate_objective = true;
    s.rate_slo_max = round_opt(compute_rate_slo_max(measures.rate_points), 2);
  }
  return s;
}

}  // namespace tavrin::ladder
