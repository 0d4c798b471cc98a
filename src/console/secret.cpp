#include "console/secret.h"

#include <algorithm>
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
std::size_t html_reference(std::string_view text, std::size_t at, int& value) {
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
  } else if (c == '&' && at + 1 < text.size() && text[at + 1] == '#') {
    int value = 0;
    if (const std::size_t n = html_reference(text, at, value)) return unit(value, n);
  }
  return unit(static_cast<unsigned char>(c), 1);
}

std::vector<Unit> read_units(std::string_view text) {
  std::vector<Unit> units;
  for (std::size_t at = 0; at < text.size();) {
    units.push_back(read_unit(text, at));
    at = units.back().end;
  }
  return units;
}

// The longest run of units from `i` that is a piece of `key`.
std::size_t longest_piece(const std::vector<Unit>& units, std::size_t i, std::string_view key) {
  std::size_t best = 0;
  for (std::size_t k = 0; k + best < key.size(); ++k) {
    std::size_t n = 0;
    while (i + n < units.size() && k + n < key.size() &&
           units[i + n].value == static_cast<unsigned char>(key[k + n])) {
      ++n;
    }
    best = std::max(best, n);
  }
  return best;
}

// `text` with the bytes of each [begin, end) span replaced by the mark.
std::string with_marks(std::string_view text,
                       const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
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

void mask_pieces(std::string& text, std::string_view key) {
  const std::vector<Unit> units = read_units(text);
  const std::size_t shortest = std::min(key.size(), SECRET_PIECE);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < units.size();) {
    // A byte that is no key character cannot start a piece: most of a text is passed at once.
    if (units[i].value < 0 || key.find(static_cast<char>(units[i].value)) == key.npos) {
      ++i;
      continue;
    }
    const std::size_t n = longest_piece(units, i, key);
    if (n >= shortest) {
      spans.emplace_back(units[i].begin, units[i + n - 1].end);
      i += n;
    } else {
      ++i;
    }
  }
  if (!spans.empty()) text = with_marks(text, spans);
}

// Masks the longest tail of `text` that spells the beginning of `key`.
void mask_key_tail(std::string& text, std::string_view key) {
  const std::vector<Unit> units = read_units(text);
  for (std::size_t i = units.size() > key.size() ? units.size() - key.size() : 0;
       i < units.size(); ++i) {
    std::size_t n = 0;
    while (i + n < units.size() && units[i + n].value == static_cast<unsigned char>(key[n])) ++n;
    if (i + n == units.size()) {
      text = with_marks(text, {{units[i].begin, text.size()}});
      return;
    }
  }
}

std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::mutex secret_mutex;
std::string& secret_key() {
  static std::string key;
  return key;
}
std::vector<std::string>& other_secrets() {
  static std::vector<std::string> values;
  return values;
}

}  // namespace

void mask_secret(std::string& text, std::string_view key, std::size_t limit) {
  if (!key.empty()) mask_pieces(text, key);
  if (text.size() <= limit) return;
  text.resize(boundary_at_most(text, limit));
  if (!key.empty()) mask_key_tail(text, key);
}

void set_secret(std::string key) {
  std::lock_guard lock(secret_mutex);
  secret_key() = std::move(key);
}

std::string secret() {
  std::lock_guard lock(secret_mutex);
  return secret_key();
}

void add_secret(std::string value) {
  std::lock_guard lock(secret_mutex);
  other_secrets().push_back(std::move(value));
}

void mask_secrets(std::string& text) {
  std::vector<std::string> all;
  {
    std::lock_guard lock(secret_mutex);
    all = other_secrets();
    all.push_back(secret_key());
  }
  for (const std::string& s : all) mask_secret(text, s);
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
