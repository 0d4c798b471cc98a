// UTF-8 text helpers: lossy decoding and Unicode white-space trimming.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>

#include "jsonval/jsonval.h"

namespace tavrin::jsonval {

namespace {

struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;  // 0: not a valid sequence at this position
};

// Decodes the UTF-8 sequence starting at `i` (strictly: no overlongs, no surrogates).
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

// Start of the sequence that ends at `end` (exclusive), or npos when none decodes there.
std::size_t last_sequence_start(std::string_view s, std::size_t end) {
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    const Decoded d = decode_at(s, start);
    if (d.len == back) return start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (d.len == 0 || !is_unicode_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_sequence_start(text, end);
    if (start == std::string_view::npos || start < begin) break;
    if (!is_unicode_space(decode_at(text, start).cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}


std::string lossy_utf8(std::string_view bytes) {
  if (simdjson::validate_utf8(bytes.data(), bytes.size())) return std::string(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b0 = at(i);
    // Length of the sequence b0 starts and the allowed range of its second byte.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // Consume the longest valid prefix; an incomplete or invalid one becomes one U+FFFD.
    std::size_t k = 1;
    while (len > 1 && k < len && i + k < bytes.size()) {
      const std::uint8_t b = at(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
      if (!ok) break;
      ++k;
    }
    if (len != 0 && k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

}  // namespace tavrin::jsonval
