// The token layer under the job reader: byte positions counted as the JSON library pulls the
// text, one value event as a token, and typed conversions that name what they expected the way
// the reader's messages do ("invalid type: string \"x\", expected u32").
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::job::token {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;  // byte column of the last byte pulled; 0 before the first
};

struct Cursor {
  std::size_t pulled = 0;
  Position last;
  Position before_last;
  bool newline_pending = false;
  bool at_end = false;  // the reader asked for a byte past the end

  void pull(char c) {
    before_last = last;
    if (newline_pending) {
      ++last.line;
      last.column = 1;
    } else {
      ++last.column;
    }
    newline_pending = c == '\n';
    ++pulled;
  }
};

// Forward iterator over the text that reports every byte the reader takes to a Cursor.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, Cursor* cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    cursor_->pull(*at_);
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const {
    const bool same = at_ == other.at_;
    if (same) cursor_->at_end = true;
    return same;
  }
  bool operator!=(const CountingIterator& other) const { return !(*this == other); }

 private:
  const char* at_;
  Cursor* cursor_;
};

// One value event of the reader.
struct Token {
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Map, Sequence };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0.0;
  std::string text;  // the literal of a float, the value of a string

  bool is_container() const { return kind == Kind::Map || kind == Kind::Sequence; }
  // A number too large for 64 bits arrives as a float; its literal still reads as an integer.
  bool is_integer_literal() const {
    return kind == Kind::Float && text.find_first_of(".eE") == std::string::npos;
  }
};

// "null", "integer `5`", "string \"x\"", "map", ...
std::string describe(const Token& t);
std::string invalid_type(const Token& t, std::string_view expected);
std::string invalid_value(const Token& t, std::string_view expected);

// Typed conversions: none on success, else the problem.
using Problem = std::optional<std::string>;

Problem to_u32(const Token& t, std::uint32_t& out);
Problem to_i64(const Token& t, std::int64_t& out);
Problem to_f64(const Token& t, double& out);
Problem to_string(const Token& t, std::string& out);

// Null or absent reads as none.
template <class T, class Convert>
Problem to_optional(const Token& t, std::optional<T>& out, Convert convert) {
  if (t.kind == Token::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (Problem p = convert(t, value)) return p;
  out = std::move(value);
  return std::nullopt;
}

}  // namespace tavrin::job::token
