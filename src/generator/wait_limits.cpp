/*
 * Turns environment variables into wait limits: limit_from_env parses the value, and
 * point_idle_window applies it to the idle window.
 */
#include "generator/wait_limits.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stream/stream.h"

namespace tavrin::generator {
using namespace stream;

std::chrono::milliseconds limit_from_env(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const char* end = text + std::strlen(text);
  std::uint32_t ms = 0;
  const auto [stop, ec] = std::from_chars(text, end, ms);
  // Trailing text, as in "500ms", leaves `stop` short of `end`; a number above 4294967295 sets
  // `ec`.
  if (ec != std::errc() || stop != end || ms == 0) return fallback;
  return std::chrono::milliseconds(ms);
}

std::chrono::nanoseconds point_idle_window() {
  return limit_from_env(IDLE_WINDOW_ENV,
                        std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_TIMEOUT));
}

}  // namespace tavrin::generator
