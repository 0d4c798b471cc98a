/*
 * Turns failure reasons into their fixed strings and back through one table, and names the clock
 * behind a request's stamps.
 */
#include "stream/sample.h"

#include <array>

namespace tavrin::stream {

namespace {
// Indexed by the enum's value, so the order must match RequestFailureReason: ConnectionFailed is 3
// and finds "connection_failed".
constexpr std::array<std::string_view, 8> kReasonNames = {
    "first_token_timeout",    "empty_response", "decode_timeout",     "connection_failed",
    "connection_interrupted", "http_error",     "invalid_completion", "engine_error",
};
}  // namespace

std::string_view failure_reason_name(RequestFailureReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

nlohmann::json failure_reason_json(const std::optional<RequestFailureReason>& reason) {
  if (!reason) return nullptr;
  return std::string(failure_reason_name(*reason));
}

// The inverse lookup: an exact, case-sensitive match, with nullopt for an unknown name.
std::optional<RequestFailureReason> parse_failure_reason(std::string_view name) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<RequestFailureReason>(i);
  }
  return std::nullopt;
}

std::string_view stamp_source_name(StampSource source) {
  return source == StampSource::Kernel ? "kernel" : "read";
}

}  // namespace tavrin::stream
