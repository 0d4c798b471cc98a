// Inside the point runner: a conversation in progress, and what follows each of its replies
// (the next user turn, a round of tool results, or nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "generator/point.h"

namespace tavrin::generator::chat {

// A chat in progress: the conversation so far and the body of the request in flight.
struct Chat {
  const ChatTurns* turns = nullptr;
  std::uint32_t request = 0;
  std::uint32_t turn = 0;        // the user turn of the request in flight (0: the first)
  std::uint32_t round = 0;       // its tool round within that turn (0: the user's message)
  std::uint32_t step = 0;        // requests sent after the first
  std::uint32_t max_tokens = 0;  // of the user turn in flight
  std::uint64_t session = 0;
  std::string headers;  // the session's header line, or empty
  jsonval::Json messages;
  std::string body;
  std::optional<double> pause_ms;  // the pause before the request in flight
  // When the user turn's first request was sent, and the pauses within the turn since, ms.
  stream::Clock::time_point turn_sent{};
  double turn_paused_ms = 0;
};

enum class Next : std::uint8_t { End, Round, Turn };

// What follows the reply `sample` to the request in flight. For Round and Turn, the chat then
// holds the next request's body, turn, round, length and pause. The reply's text and tool calls
// are taken from the sample.
Next advance(Chat& chat, stream::RequestSample& sample);

// The origin of the chat's request in flight.
SampleOrigin origin_of(const Chat& chat);

// The header line of `name` with `session` ("name: <16 hex>\r\n"); empty when `name` is.
std::string session_line(const std::string& name, std::uint64_t session);

}  // namespace tavrin::generator::chat
