#include "jsonval/jsonval.h"

#include <charconv>
#include <cmath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrin::jsonval {

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

void append_shortest(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += dump_compact(Json(key));
        out += ':';
        append_shortest(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        append_shortest(out, value[i]);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) {
        out += "null";
        return;
      }
      char text[32];
      const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
      std::string_view written(text, static_cast<std::size_t>(end - text));
      out += written;
      // The library writes a whole float with its ".0": so does this.
      if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    default:
      out += dump_compact(value);
  }
}

}  // namespace

std::string dump_shortest(const Json& value) {
  std::string out;
  append_shortest(out, value);
  return out;
}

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
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace tavrin::jsonval
