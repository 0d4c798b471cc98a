// The one writer of JSON text: the library's own layout (compact, or indented), every float in
// the fewest digits that read back as the same double. The library's float writer (Grisu2)
// sometimes adds a digit (5.241615466666667 written as 5.2416154666666666); std::to_chars gives
// the shortest digits, laid out here exactly as the library lays out its own.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "jsonval/jsonval.h"

namespace tavrin::jsonval {

namespace {

// Where the library switches to an exponent: a decimal point more than 15 digits to the right
// of the first digit, or more than 4 zeros to its left.
constexpr int kMinExponent = -4;
constexpr int kMaxExponent = 15;

// A finite double in the library's layout: "1.5", "100000.0", "0.0001", "1e-05", "1.5e+20",
// "-0.0", with the shortest round-trip digits.
void append_float(std::string& out, double v) {
  char sci[32];
  const auto written = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(written.ptr - sci));
  // text: [-]d[.ddd]e(+|-)XX
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);  // "+XX" or "-XX"
  std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), exponent);
  if (exponent_text[0] == '-') exponent = -exponent;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digit_text[24];  // at most 17 significant digits
  std::size_t k_digits = 0;
  for (char c : mantissa) {
    if (c != '.') digit_text[k_digits++] = c;
  }
  const std::string_view digits(digit_text, k_digits);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point's place after the first digit
  if (k <= n && n <= kMaxExponent) {  // digits[000].0
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExponent) {  // dig.its
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (kMinExponent < n && n <= 0) {  // 0.[000]digits
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {  // d[.igits]e(+|-)XX, two exponent digits at least
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    const int shown = n - 1;
    out += shown < 0 ? "e-" : "e+";
    const int magnitude = std::abs(shown);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
}

// A key or text the library would write byte for byte between quotes.
bool plain_text(const std::string& s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

class Writer {
 public:
  Writer(std::string& out, unsigned indent)
      : out_(out),
        indent_(indent),
        library_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                 Json::error_handler_t::replace) {}

  void value(const Json& v, unsigned level) {
    switch (v.type()) {
      case Json::value_t::object:
        return object(v, level);
      case Json::value_t::array:
        return array(v, level);
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (std::isfinite(d)) return append_float(out_, d);
        out_ += "null";
        return;
      }
      default:  // strings, integers, booleans, null: the library's own text
        library_.dump(v, false, false, 0);
    }
  }

 private:
  void object(const Json& v, unsigned level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      open_line(level + 1);
      key(it.key());
      out_ += indent_ > 0 ? ": " : ":";
      value(it.value(), level + 1);
    }
    open_line(level);
    out_ += '}';
  }

  void array(const Json& v, unsigned level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Json& element : v) {
      if (!first) out_ += ',';
      first = false;
      open_line(level + 1);
      value(element, level + 1);
    }
    open_line(level);
    out_ += ']';
  }

  void key(const std::string& k) {
    if (plain_text(k)) {
      out_ += '"';
      out_ += k;
      out_ += '"';
      return;
    }
    library_.dump(Json(k), false, false, 0);
  }

  // In the indented form, a new line at `level`; nothing in the compact form.
  void open_line(unsigned level) {
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * indent_, ' ');
  }

  std::string& out_;
  unsigned indent_;
  nlohmann::detail::serializer<Json> library_;
};

std::string write(const Json& value, unsigned indent) {
  std::string out;
  Writer(out, indent).value(value, 0);
  return out;
}

}  // namespace

std::string dump_compact(const Json& value) { return write(value, 0); }

std::string dump_pretty(const Json& value) { return write(value, 2); }

std::string dump_shortest(const Json& value) { return write(value, 0); }

}  // namespace tavrin::jsonval
