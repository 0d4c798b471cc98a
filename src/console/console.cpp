#include "console/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tavrin::console {

namespace {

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

void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void write_line(std::string_view line) {
  StatusLine& s = status();
  std::lock_guard lock(s.mutex);
  if (!s.drawn) {
    put(line);
    return;
  }
  std::string text(kErase);
  text.append(line);
  text.append(s.text);
  put(text);
}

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
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool colour_allowed() {
  const char* no_colour = std::getenv("NO_COLOR");
  return stderr_is_terminal() && (no_colour == nullptr || no_colour[0] == '\0');
}

unsigned terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace tavrin::console
