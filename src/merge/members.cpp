/*
 * Looks up and checks members of parsed JSON so that bad saved data becomes a message or an empty
 * result. misfit walks a table of expected members, with fits testing each value and kind_name
 * wording the complaint; member and whole_number handle single values.
 */
#include "merge/members.h"

#include <cmath>

namespace tavrin::merge {

using jsonval::Json;

namespace {

bool fits(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::Whole:
      // A negative integer fails here, and so does 3.0, which is parsed as a floating value.
      return value.is_number_unsigned();
    case Kind::Count:
      return value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu;
    case Kind::Integer:
      return value.is_number_integer();
    case Kind::Text:
      return value.is_string();
    case Kind::Object:
      return value.is_object();
    case Kind::List:
      return value.is_array();
  }
  return false;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Whole:
      return "a whole number";
    case Kind::Count:
      return "a whole number below 2^32";
    case Kind::Integer:
      return "an integer";
    case Kind::Text:
      return "text";
    case Kind::Object:
      return "an object";
    case Kind::List:
      return "a list";
  }
  return "";
}

}  // namespace

std::optional<std::uint64_t> whole_number(std::optional<double> value, std::uint64_t most) {
  // 2^64 is the first double past every uint64; `most` is compared after the conversion.
  if (!value || !std::isfinite(*value) || *value < 0 || *value >= 18446744073709551616.0 ||
      std::floor(*value) != *value) {
    return std::nullopt;
  }
  const auto whole = static_cast<std::uint64_t>(*value);
  // 4294967296 passes the tests above but gives none when `most` is 0xFFFFFFFF.
  if (whole > most) return std::nullopt;
  return whole;
}

const Json& member(const Json& object, std::string_view key) {
  // Static, so the returned reference outlives the call and lookups can be chained through absent
  // members.
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::optional<std::string> misfit(const Json& object, std::span<const Member> members,
                                  const std::string& where) {
  for (const Member& m : members) {
    std::string key = "\"";
    key.append(m.key).push_back('"');
    const auto it = object.find(m.key);
    if (it == object.end()) {
      if (m.required) return key + " is missing from " + where;
      continue;
    }
    // An optional member may be absent, but one present as null is a misfit, since no kind accepts
    // null.
    if (!fits(*it, m.kind)) return key + " in " + where + " is not " + kind_name(m.kind);
  }
  return std::nullopt;
}

}  // namespace tavrin::merge
