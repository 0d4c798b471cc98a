/*
 * Sends diagnostic lines to standard error and keeps an optional status line from mixing with
 * them. A line given to write_line is masked, escaped and masked again before write_raw, while
 * write_text goes to write_raw directly. One shared StatusLine holds the status text and its
 * state, and its mutex is held across each erase, write and redraw. The masking finishes before
 * that mutex is taken, so the two locks are never held together.
 */
#include "console/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "console/secret.h"

namespace tavrin::console {

namespace {


// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is not one.
std::size_t utf8_length(std::string_view s) {
  // Reads s[0] unchecked, so `s` must not be empty; later bytes are bounds-checked by
  // `continuation`, which makes a sequence cut off at the end return 0.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (b == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (b == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (b == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (b == 0xF4 && byte(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Only the low eight bits of `value` are written: 0x1b has high digit 1 and low digit b, giving
// "\x1b".
void append_hex(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}


// Carriage return, then "erase the whole line".
constexpr std::string_view kErase = "\r\x1b[2K";

struct StatusLine {
  std::mutex mutex;
  std::string text;
  bool drawn = false;  // `text` is on the screen now
  bool ended = false;
};

StatusLine& status() {
  static StatusLine line;
  return line;
}

// Takes no lock itself; callers hold the StatusLine mutex.
void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Writes `text` (whole lines) with the status line erased first and drawn again after.
void write_raw(std::string_view text) {
  StatusLine& s = status();
  std::lock_guard lock(s.mutex);
  if (!s.drawn) {
    put(text);
    return;
  }
  // Erase, text and redrawn status are joined in one buffer, so they go out in a single fwrite.
  std::string out(kErase);
  out.append(text);
  out.append(s.text);
  put(out);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text.substr(i));
    if (n == 0) {
      append_hex(out, b);
      ++i;
    } else if (b == '\n') {
      out += "\\n";
      ++i;
    } else if (b == '\r') {
      out += "\\r";
      ++i;
    } else if (b == '\t') {
      out += "\\t";
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      append_hex(out, b);
      // Reading text[i + 1] is in range because a nonzero `n` with lead byte C2 means two valid
      // bytes. C2 85 becomes "\x85", while C2 A9 is kept.
      ++i;
    } else if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_hex(out, static_cast<unsigned char>(text[i + 1]));  // C1: U+0080..U+009F
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void write_line(std::string_view line) {
  const bool ends = !line.empty() && line.back() == '\n';
  // Only one final newline is removed, so earlier ones get escaped; a line that lacked one still
  // gains it below.
  std::string raw(ends ? line.substr(0, line.size() - 1) : line);
  mask_secrets(raw);
  // Escaping writes a control character inside the key as text: masked again as it is shown.
  std::string text = escape_controls(raw);
  mask_secrets(text);
  text += '\n';
  write_raw(text);
}

void write_text(std::string_view text) { write_raw(text); }

void show_status(std::string_view text) {
  StatusLine& s = status();
  std::lock_guard lock(s.mutex);
  if (s.ended) return;
  s.text.assign(text);
  std::string out(kErase);
  out.append(text);
  put(out);
  std::fflush(stderr);
  s.drawn = true;
}

void hide_status() {
  StatusLine& s = status();
  std::lock_guard lock(s.mutex);
  // Without a drawn line nothing is written, so redirected output gets no escape codes.
  if (!s.drawn) return;
  put(kErase);
  s.drawn = false;
}

void end_status() {
  StatusLine& s = status();
  std::lock_guard lock(s.mutex);
  if (s.drawn) put(kErase);
  s.drawn = false;
  s.ended = true;
}

bool stderr_is_terminal() {
  if (::isatty(STDERR_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as capable.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool colour_allowed() {
  const char* no_colour = std::getenv("NO_COLOR");
  return stderr_is_terminal() && (no_colour == nullptr || no_colour[0] == '\0');
}

unsigned terminal_width() {
  winsize size{};
  // A reported width of zero is treated like a failed call, so callers never get 0.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace tavrin::console
