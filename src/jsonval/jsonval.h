// JSON values as every document of the program holds them, the small numeric helpers shared
// by the statistics and result code, and the UTF-8 text helpers shared by the readers.
//
// Json objects are ordered maps: keys are written in ascending byte order at every level,
// whatever order they were inserted in. Numbers keep unsigned, signed and floating values
// apart; floats are written in the shortest form that reads back, whole values with ".0".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::jsonval {

using Json = nlohmann::json;

// Compact single-line text; invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
// Every float in the fewest digits that read back as the same double (the library's own
// writer sometimes adds one: 0.703791 as 0.7037910000000001), laid out as the library lays
// out its floats ("2.0", "0.0001", "1e-05", "1.5e+20").
std::string dump_compact(const Json& value);
// Two-space indented text, no trailing newline; floats as dump_compact writes them.
std::string dump_pretty(const Json& value);
// The same text as dump_compact (the name the saved files' writers use).
std::string dump_shortest(const Json& value);

// Mean of the finite values, summed in input order; none when there are none.
std::optional<double> mean(std::span<const double> values);
// Linear interpolation between closest ranks over the finite values; p in [0, 100].
std::optional<double> percentile(std::span<const double> values, double p);
// The number stored under `key` of an object, as a double; none when absent, not a number,
// not finite, or when `object` is null or not an object.
std::optional<double> num(const Json* object, std::string_view key);
inline std::optional<double> num(const Json& object, std::string_view key) {
  return num(&object, key);
}
// Present and finite -> float; absent, NaN or infinite -> null.
Json opt_num(std::optional<double> value);
// Present -> that integer; absent -> null.
template <class T>
Json int_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Round half away from zero to `decimals` places: round(v * 10^d) / 10^d.
double round_to(double value, int decimals);
inline std::optional<double> round_opt(std::optional<double> value, int decimals) {
  if (!value) return std::nullopt;
  return round_to(*value, decimals);
}

// `bytes` as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// `text` without leading and trailing white space code points. Bytes that are not valid
// UTF-8 count as non-space, so invalid input is never cut inside a sequence.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tavrin::jsonval
