#include "console/secret.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::console {

namespace {

// One character of the text as read: the byte it stands for, and where it is written.
struct Unit {
  int value;  // 0..127, or -1 for a character that cannot be part of a key written in ASCII
  std::size_t begin;
  std::size_t end;
};

// Bytes [first, second) of the text to mask.
using Span = std::pair<std::size_t, std::size_t>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hex digits at `at`, or -1.
int hex_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int d = hex_digit(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// "&#45;" or "&#x2d;" at `at`: the value and the length, or a length of 0.
std::size_t numeric_reference(std::string_view text, std::size_t at, int& value) {
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t first = i;
  value = 0;
  while (i < text.size() && i - first < 6) {
    const int d = hex ? hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + d;
    ++i;
  }
  if (i == first || i >= text.size() || text[i] != ';') return 0;
  return i + 1 - at;
}

// "&lt;" and the other named references of markup's own characters at `at`: the value and the
// length, or a length of 0.
std::size_t named_reference(std::string_view text, std::size_t at, int& value) {
  static constexpr std::pair<std::string_view, char> kNames[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, c] : kNames) {
    if (text.substr(at, name.size()) == name) {
      value = c;
      return name.size();
    }
  }
  return 0;
}

// The character written at `at`: its value and how many bytes spell it.
Unit read_unit(std::string_view text, std::size_t at) {
  const char c = text[at];
  const auto unit = [&](int value, std::size_t length) {
    return Unit{value > 127 ? -1 : value, at, at + length};
  };
  if (c == '\\' && at + 1 < text.size()) {
    const char next = text[at + 1];
    if (next == 'u') {
      if (const int v = hex_at(text, at + 2, 4); v >= 0) return unit(v, 6);
    } else if (next == 'x') {
      if (const int v = hex_at(text, at + 2, 2); v >= 0) return unit(v, 4);
    } else if (next == '/' || next == '\\' || next == '"') {
      return unit(next, 2);
    }
  } else if (c == '%') {
    if (const int v = hex_at(text, at + 1, 2); v >= 0) return unit(v, 3);
  } else if (c == '&') {
    int value = 0;
    const bool numeric = at + 1 < text.size() && text[at + 1] == '#';
    if (const std::size_t n = numeric ? numeric_reference(text, at, value)
                                      : named_reference(text, at, value)) {
      return unit(value, n);
    }
  }
  return unit(static_cast<unsigned char>(c), 1);
}

std::vector<Unit> read_units(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    units.push_back(read_unit(text, at));
    at = units.back().end;
  }
  return units;
}

int byte_value(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 127 ? -1 : b;
}

// The places of the units outside markup tags: a "<" and the nearest ">" after it, with no
// other "<" between and at most kLongestTag units apart. Each unit is looked at a bounded number
// of times: a tag's scan stops at the next "<".
std::vector<std::size_t> outside_tags(const std::vector<Unit>& units) {
  constexpr std::size_t kLongestTag = 256;
  std::vector<std::size_t> kept;
  kept.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) {
    if (units[i].value == '<') {
      std::size_t j = i + 1;
      while (j < units.size() && j - i <= kLongestTag && units[j].value != '>' &&
             units[j].value != '<') {
        ++j;
      }
      if (j < units.size() && units[j].value == '>') {
        i = j + 1;
        continue;
      }
    }
    kept.push_back(i++);
  }
  return kept;
}

// Characters packed 7 bits each: SECRET_PIECE of them fit one word exactly, so equal words are
// equal pieces.
static_assert(7 * SECRET_PIECE <= 64);
std::uint64_t packed_mask(std::size_t n) {
  return n * 7 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (7 * n)) - 1;
}

// The last `n` characters read, `v` (0..127) just after the others; a -1 starts again.
std::uint64_t pushed(std::uint64_t packed, int v, std::size_t n) {
  return v < 0 ? 0 : ((packed << 7) | static_cast<std::uint64_t>(v)) & packed_mask(n);
}

constexpr unsigned kFilterBits = 18;

std::size_t filter_bit(std::uint64_t packed) {
  return static_cast<std::size_t>((packed * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBits));
}

// KMP's failure function of `s`: border[i] is the longest proper prefix of s[0..i] that ends it.
std::vector<std::uint32_t> borders(std::string_view s) {
  std::vector<std::uint32_t> border(s.size(), 0);
  for (std::size_t i = 1, k = 0; i < s.size(); ++i) {
    while (k > 0 && s[i] != s[k]) k = border[k - 1];
    if (s[i] == s[k]) ++k;
    border[i] = static_cast<std::uint32_t>(k);
  }
  return border;
}

// `text` with the bytes of each span replaced by the mark.
std::string with_marks(std::string_view text, const std::vector<Span>& spans) {
  static constexpr std::string_view kMark = "[key]";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(at, begin - at)).append(kMark);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

// `spans` in order, those that overlap made one; spans that only touch stay apart (a key
// written twice is two marks).
std::vector<Span> merged(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.first < out.back().second) {
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

SecretMask::SecretMask(const std::vector<std::string>& secrets)
    : filter_((std::size_t{1} << kFilterBits) / 64), short_(SECRET_PIECE) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    secrets_.push_back({s, borders(s)});
    std::uint64_t packed = 0;
    std::size_t valid = 0;  // ASCII characters in a row: only those can be matched
    for (const char c : s) {
      const int v = byte_value(c);
      packed = pushed(packed, v, SECRET_PIECE);
      valid = v < 0 ? 0 : valid + 1;
      if (valid < SECRET_PIECE) continue;
      pieces_.insert(packed);
      filter_[filter_bit(packed) / 64] |= std::uint64_t{1} << (filter_bit(packed) % 64);
    }
    if (s.size() < SECRET_PIECE && valid == s.size()) short_[s.size()].insert(packed);
  }
}

bool SecretMask::maybe_piece(std::uint64_t packed) const {
  const std::size_t bit = filter_bit(packed);
  return (filter_[bit / 64] >> (bit % 64)) & 1;
}

void SecretMask::find_runs(const std::vector<int>& values, std::vector<Run>& runs) const {
  // Pieces: a run is a row of places at each of which SECRET_PIECE characters of a secret begin.
  std::uint64_t packed = 0;
  std::size_t valid = 0;
  bool open = false;
  std::size_t first = 0, last = 0;  // where the open run's first and last pieces begin
  for (std::size_t j = 0; j < values.size(); ++j) {
    const int v = values[j];
    packed = pushed(packed, v, SECRET_PIECE);
    valid = v < 0 ? 0 : valid + 1;
    if (valid < SECRET_PIECE || !maybe_piece(packed) || !pieces_.contains(packed)) continue;
    const std::size_t start = j + 1 - SECRET_PIECE;
    if (open && last + 1 == start) {
      last = start;
      continue;
    }
    if (open) runs.emplace_back(first, last + SECRET_PIECE - 1);
    open = true;
    first = last = start;
  }
  if (open) runs.emplace_back(first, last + SECRET_PIECE - 1);
  // Secrets shorter than a piece: where each is written whole.
  for (std::size_t n = 1; n < SECRET_PIECE; ++n) {
    if (short_[n].empty()) continue;
    packed = 0;
    valid = 0;
    for (std::size_t j = 0; j < values.size(); ++j) {
      const int v = values[j];
      packed = pushed(packed, v, n);
      valid = v < 0 ? 0 : valid + 1;
      if (valid >= n && short_[n].contains(packed)) runs.emplace_back(j + 1 - n, j);
    }
  }
}

void SecretMask::mask(std::string& text, std::size_t limit) const {
  if (!secrets_.empty() && !text.empty()) {
    std::vector<Span> spans;
    std::vector<Run> runs;
    std::vector<int> values;
    // The text as written, byte by byte: a secret that itself looks like an escape.
    values.reserve(text.size());
    for (const char c : text) values.push_back(byte_value(c));
    find_runs(values, runs);
    for (const Run& r : runs) spans.emplace_back(r.first, r.second + 1);
    // The text as read, escapes decoded.
    const std::vector<Unit> units = read_units(text);
    if (units.size() != text.size()) {
      runs.clear();
      values.clear();
      for (const Unit& u : units) values.push_back(u.value);
      find_runs(values, runs);
      for (const Run& r : runs) spans.emplace_back(units[r.first].begin, units[r.second].end);
    }
    // The text as read with markup tags passed over: a key that tags cut into short pieces.
    const std::vector<std::size_t> kept = outside_tags(units);
    if (kept.size() != units.size()) {
      runs.clear();
      values.clear();
      for (const std::size_t k : kept) values.push_back(units[k].value);
      find_runs(values, runs);
      for (const Run& r : runs) {
        spans.emplace_back(units[kept[r.first]].begin, units[kept[r.second]].end);
      }
    }
    if (!spans.empty()) text = with_marks(text, merged(std::move(spans)));
  }
  if (text.size() <= limit) return;
  text.resize(boundary_at_most(text, limit));
  mask_tail(text);
}

// Masks the longest tail of `text` that spells the beginning of a secret.
void SecretMask::mask_tail(std::string& text) const {
  const std::vector<Unit> units = read_units(text);
  std::size_t from = units.size();
  for (const Secret& s : secrets_) {
    std::size_t matched = 0;  // the longest tail so far that begins the secret
    for (std::size_t i = units.size() > s.text.size() ? units.size() - s.text.size() : 0;
         i < units.size(); ++i) {
      const int v = units[i].value;
      while (matched > 0 && (matched == s.text.size() || v != byte_value(s.text[matched]))) {
        matched = s.border[matched - 1];
      }
      if (matched < s.text.size() && v >= 0 && v == byte_value(s.text[matched])) ++matched;
    }
    if (matched > 0) from = std::min(from, units.size() - matched);
  }
  if (from < units.size()) text = with_marks(text, {{units[from].begin, text.size()}});
}

void mask_secret(std::string& text, std::string_view key, std::size_t limit) {
  SecretMask(std::vector<std::string>{std::string(key)}).mask(text, limit);
}

namespace {

struct Secrets {
  std::mutex mutex;
  std::string key;
  std::vector<std::string> others;
  std::shared_ptr<const SecretMask> mask = std::make_shared<const SecretMask>();

  // Under `mutex`.
  void rebuild() {
    std::vector<std::string> all = others;
    all.push_back(key);
    mask = std::make_shared<const SecretMask>(all);
  }
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

}  // namespace

void set_secret(std::string key) {
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  s.key = std::move(key);
  s.rebuild();
}

std::string secret() {
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  return s.key;
}

void add_secret(std::string value) {
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  s.others.push_back(std::move(value));
  s.rebuild();
}

void mask_secrets(std::string& text) {
  std::shared_ptr<const SecretMask> mask;
  {
    Secrets& s = secrets();
    std::lock_guard lock(s.mutex);
    mask = s.mask;
  }
  mask->mask(text);
}

std::string without_credentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", from), url.size());
  const std::size_t at_sign = url.substr(0, authority_end).rfind('@');
  if (at_sign == std::string_view::npos || at_sign < from) return std::string(url);
  return std::string(url.substr(0, from)) + std::string(url.substr(at_sign + 1));
}

}  // namespace tavrin::console
