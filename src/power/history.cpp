/*
 * Answers questions about a recorded list of samples without changing it: power over an interval,
 * the memory peak, and the throttle readings in one list. Readings may be absent from a sample, so
 * each query skips the gaps.
 */
#include <algorithm>
#include <cmath>

#include "jsonval/jsonval.h"
#include "power/monitor.h"

namespace tavrin::power {

namespace {

// The power of the most recent sample that has one, if it is above 0.
std::optional<double> last_positive_power(std::span<const Sample> history) {
  // Walks back from the newest sample and lets the first reading found decide, even a 0: after
  // 120, none, 0 the result is none, not 120.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->watts) return *it->watts > 0.0 ? it->watts : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

PowerWindow power_between(std::span<const Sample> history, Clock::time_point from,
                          Clock::time_point to) {
  std::vector<double> values;
  for (const Sample& s : history) {
    if (s.at >= from && s.at <= to && s.watts && *s.watts > 0.0) values.push_back(*s.watts);
  }
  if (values.empty()) {
    const std::optional<double> last = last_positive_power(history);
    if (!last) return {std::nullopt, std::nullopt};
    values.push_back(*last);
  }
  double sum = 0.0;
  for (double v : values) sum += v;
  const double average = sum / static_cast<double>(values.size());
  const double maximum = *std::max_element(values.begin(), values.end());
  // Readings of 100 and 203 W give 151.5 and 203.
  return {jsonval::round_to(average, 1), jsonval::round_to(maximum, 1)};
}

std::optional<double> vram_peak_gb(std::span<const Sample> history) {
  std::optional<double> peak;
  for (const Sample& s : history) {
    // A NaN taken as the first peak would stay, as every comparison with it is false.
    if (!s.vram_gb || std::isnan(*s.vram_gb)) continue;
    if (!peak || *s.vram_gb > *peak) peak = s.vram_gb;
  }
  return jsonval::round_opt(peak, 2);
}

std::vector<ThrottleReading> throttle_samples(std::span<const Sample> history) {
  std::vector<ThrottleReading> out;
  for (const Sample& s : history) out.insert(out.end(), s.throttle.begin(), s.throttle.end());
  return out;
}

}  // namespace tavrin::power
