// Arithmetic of the open-loop points: their size, the sweep's rates, the SLO over the
// schedule-based view, and the rate bisection.
#include <algorithm>
#include <cmath>

#include "figures/figures.h"
#include "ladder/ladder.h"

namespace tavrin::ladder {

namespace v2 = suite::v2;

// The count is the target duration times the rate, rounded up and held between the two bounds.
// Clamping happens while the value is still a double, because casting one too large for 32 bits is
// undefined; an infinite rate thus gives the upper bound.
std::uint32_t rate_point_requests(double rate) {
  const double lo = v2::kMinPromptsGoodputPoint;
  const double hi = v2::kMaxPromptsPerPoint;
  const double n = std::ceil(rate * v2::kLadderPointTargetSeconds);
  if (!(n >= lo)) return v2::kMinPromptsGoodputPoint;  // a NaN rate too
  return static_cast<std::uint32_t>(std::min(n, hi));
}

std::vector<double> sweep_rates(double lo, double hi) {
  if (!(lo > 0) || !std::isfinite(lo)) return {};
  // With no usable upper end the sweep shrinks to the single rate `lo`; a bad `lo` yields no
  // rates.
  if (!(hi > lo) || !std::isfinite(hi)) return {lo};
  std::vector<double> out;
  out.reserve(kSweepRates);
  for (std::size_t i = 0; i < kSweepRates; ++i) {
    const double share = static_cast<double>(i) / static_cast<double>(kSweepRates - 1);
    // The last rate is `hi` itself, so rounding in the interpolation cannot shift the end of the
    // range.
    out.push_back(i + 1 == kSweepRates ? hi : lo + (hi - lo) * share);
  }
  return out;
}

std::optional<bool> rate_slo_holds_at(const Json* stats) {
  // No statistics means no verdict, which callers keep apart from a missed SLO.
  if (stats == nullptr || !stats->is_object()) return std::nullopt;
  const SentRequests r = sent_requests(stats);
  return v2::slo_holds(r.failed, r.sent, figures::read(stats, figures::Figure::TtftSchedP99),
                       figures::read(stats, figures::Figure::TpotP99));
}

// With 4 met and 8 missed the next rate is 6, unless the gap of 4 is within the tolerance times 8.
// None ends the search.
std::optional<double> next_bisection_rate(std::span<const SloRate> rates) {
  std::optional<double> lo;
  for (const auto& r : rates) {
    if (r.holds == true && (!lo || r.rate > *lo)) lo = r.rate;
  }
  if (!lo) {
    // Every measured rate failed: the search brackets from below, at half the lowest one.
    std::optional<double> lowest;
    for (const auto& r : rates) {
      if (r.holds == false && (!lowest || r.rate < *lowest)) lowest = r.rate;
    }
    if (!lowest) return std::nullopt;
    const double half = *lowest / 2.0;
    // Nothing met the SLO and `half` is under the lowest miss, so a match here is a point without
    // a verdict, or a rate of zero; measuring it again would not advance the search.
    for (const auto& r : rates) {
      if (r.rate == half) return std::nullopt;
    }
    return half;
  }
  std::optional<double> hi;
  for (const auto& r : rates) {
    // Misses below `lo` are ignored, so a noisy low point cannot invert the bracket.
    if (r.holds == false && r.rate > *lo && (!hi || r.rate < *hi)) hi = r.rate;
  }
  if (!hi || *hi - *lo <= kRateBisectionTolerance * *hi) return std::nullopt;
  const double mid = (*lo + *hi) / 2.0;
  for (const auto& r : rates) {
    if (r.rate == mid) return std::nullopt;
  }
  return mid;
}

std::optional<double> compute_rate_slo_max(std::span<const LadderPoint> rate_points) {
  std::optional<double> best;
  for (const auto& p : rate_points) {
    // Comparing with true drops both a miss and an unknown verdict.
    if (rate_slo_holds_at(&p.stats) != true) continue;
    const auto rate = jsonval::num(p.stats, "offered_rps");
    if (rate && (!best || *rate > *best)) best = rate;
  }
  return best;
}

}  // namespace tavrin::ladder
