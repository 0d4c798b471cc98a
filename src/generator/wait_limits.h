// Bounds on the waits that the measurement windows leave open: an engine that accepts a request
// and never answers it must not hold a run for hours.
#pragma once

#include <chrono>

namespace tavrin::generator {

// How long a warm-up request waits for the engine's response head. An engine that answers
// sends its head long before this; one that sends nothing at all is found out this early.
inline constexpr std::chrono::milliseconds NO_ANSWER_LIMIT = std::chrono::seconds(120);
// Replaces NO_ANSWER_LIMIT when set to a whole number of milliseconds above 0 (for tests).
inline constexpr const char* NO_ANSWER_LIMIT_ENV = "TAVRIN_NO_ANSWER_MS";

// Replaces the idle window (stream::IDLE_TIMEOUT) of the points' requests, and so the silence after which
// a point ends as "the engine stopped answering", when set to a whole number of milliseconds
// above 0 (for tests).
inline constexpr const char* IDLE_WINDOW_ENV = "TAVRIN_IDLE_MS";

// `fallback`, or the whole number of milliseconds (above 0) held by the environment variable
// `name`; a value that is not such a number is ignored.
std::chrono::milliseconds limit_from_env(const char* name, std::chrono::milliseconds fallback);

// The idle window of the points' requests: stream::IDLE_TIMEOUT unless IDLE_WINDOW_ENV replaces it.
std::chrono::nanoseconds point_idle_window();

}  // namespace tavrin::generator
