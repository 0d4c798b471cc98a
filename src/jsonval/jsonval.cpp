/*
 * Averages and ranks samples, and moves numbers between JSON and doubles. Non-finite samples are
 * skipped, and a result that cannot be had is none, not 0; opt_num writes it as null.
 */
#include "jsonval/jsonval.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrin::jsonval {

std::optional<double> mean(std::span<const double> values) {
  double sum = 0.0;
  std::size_t count = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    sum += v;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

std::optional<double> percentile(std::span<const double> values, double p) {
  std::vector<double> kept;
  kept.reserve(values.size());
  for (double v : values) {
    if (std::isfinite(v)) kept.push_back(v);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return kept[0];
  std::stable_sort(kept.begin(), kept.end(), [](double a, double b) { return a < b; });
  // r is a fractional rank in the sorted values. For 10, 20, 30, 40 and p = 50 it is 1.5, so lo =
  // 1, hi = 2 and the result is 20 + 0.5 * 10 = 25.
  const double r = (p / 100.0) * static_cast<double>(kept.size() - 1);
  const double lo_f = std::floor(r);
  const double hi_f = std::ceil(r);
  const std::size_t lo = lo_f > 0 ? static_cast<std::size_t>(lo_f) : 0;
  const std::size_t hi = hi_f > 0 ? static_cast<std::size_t>(hi_f) : 0;
  if (lo == hi) return kept[lo];
  return kept[lo] + (r - static_cast<double>(lo)) * (kept[hi] - kept[lo]);
}

std::optional<double> num(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_number()) return std::nullopt;
  double v = 0.0;
  // Unsigned is tested first because is_number_integer is true for it too, and int64 cannot hold
  // its upper half.
  if (it->is_number_unsigned()) {
    v = static_cast<double>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    v = static_cast<double>(it->get<std::int64_t>());
  } else {
    v = it->get<double>();
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

Json opt_num(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return Json(*value);
}

double round_to(double value, int decimals) {
  // With 2 decimals, 1.239 becomes 123.9, then 124, then 1.24.
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace tavrin::jsonval
