/*
 * Turns one token into a typed value, or into the message that says why it cannot. The converters
 * pick by the token's kind, write `out` only on success and then return none. An integer out of
 * range gives "invalid value" and a wrong kind "invalid type", both worded through describe.
 */
#include "job/token.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tavrin::job::token {

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::Null:
      return "null";
    case Token::Kind::Bool:
      return t.boolean ? "boolean `true`" : "boolean `false`";
    case Token::Kind::Signed:
      return "integer `" + std::to_string(t.signed_value) + "`";
    case Token::Kind::Unsigned:
      return "integer `" + std::to_string(t.unsigned_value) + "`";
    case Token::Kind::Float:
      // Prints the literal, not float_value, which may have lost digits.
      return (t.is_integer_literal() ? "integer `" : "floating point `") + t.text + "`";
    case Token::Kind::String:
      // dump adds the quotes and escapes; the replace handler puts U+FFFD for invalid UTF-8, where
      // the default one throws.
      return "string " + nlohmann::json(t.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Token::Kind::Map:
      return "map";
    case Token::Kind::Sequence:
      return "sequence";
  }
  return "value";
}

std::string invalid_type(const Token& t, std::string_view expected) {
  return "invalid type: " + describe(t) + ", expected " + std::string(expected);
}
std::string invalid_value(const Token& t, std::string_view expected) {
  return "invalid value: " + describe(t) + ", expected " + std::string(expected);
}

Problem to_u32(const Token& t, std::uint32_t& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (t.kind == Token::Kind::Unsigned && t.unsigned_value <= kMax) {
    out = static_cast<std::uint32_t>(t.unsigned_value);
    return std::nullopt;
  }
  if (t.kind == Token::Kind::Signed && t.signed_value == 0) {  // "-0"
    out = 0;
    return std::nullopt;
  }
  // 4294967296 and -1 are integers that missed the range, so they get "invalid value"; 1.5 or a
  // string gets "invalid type".
  if (t.kind == Token::Kind::Unsigned || t.kind == Token::Kind::Signed || t.is_integer_literal()) {
    return invalid_value(t, "u32");
  }
  return invalid_type(t, "u32");
}

Problem to_i64(const Token& t, std::int64_t& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (t.kind == Token::Kind::Signed) {
    out = t.signed_value;
    return std::nullopt;
  }
  // Without the bound, 9223372036854775808 would turn negative in the cast.
  if (t.kind == Token::Kind::Unsigned && t.unsigned_value <= kMax) {
    out = static_cast<std::int64_t>(t.unsigned_value);
    return std::nullopt;
  }
  if (t.kind == Token::Kind::Unsigned || t.is_integer_literal()) return invalid_value(t, "i64");
  return invalid_type(t, "i64");
}

Problem to_f64(const Token& t, double& out) {
  switch (t.kind) {
    case Token::Kind::Signed:
      out = static_cast<double>(t.signed_value);
      return std::nullopt;
    case Token::Kind::Unsigned:
      // Integers beyond 2^53 may be rounded here; they are not refused.
      out = static_cast<double>(t.unsigned_value);
      return std::nullopt;
    case Token::Kind::Float:
      if (!std::isfinite(t.float_value)) return invalid_value(t, "a finite f64");
      out = t.float_value;
      return std::nullopt;
    default:
      return invalid_type(t, "f64");
  }
}

Problem to_string(const Token& t, std::string& out) {
  if (t.kind != Token::Kind::String) return invalid_type(t, "a string");
  out = t.text;
  return std::nullopt;
}

}  // namespace tavrin::job::token
