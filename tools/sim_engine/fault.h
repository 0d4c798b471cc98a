// Fault objects: per-request deviations from normal behaviour, queued through /admin/faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"

namespace tavrin::sim_engine {

enum class ConnectionFault : std::uint8_t { None, Refuse, Reset };

// A typed error event that ends a /v1/responses stream.
enum class ResponsesError : std::uint8_t { None, Failed, Error };

// Every member is optional; a default Fault is normal behaviour. Delays are milliseconds
// before the time scale applies.
struct Fault {
  std::optional<int> status;                  // plain answer with this status, no stream
  std::optional<std::string> body;           // ... and this body
  std::optional<std::size_t> body_bytes;     // ... or this many 'x'
  ConnectionFault connection = ConnectionFault::None;
  double head_delay_ms = 0;
  double first_token_delay_ms = 0;
  std::optional<double> token_delay_ms;       // fixed spacing; bypasses the load model
  std::optional<std::uint32_t> tokens;        // tokens to emit instead of the planned count
  bool finish_reason_set = false;             // "finish_reason" given (possibly null)
  std::optional<std::string> finish_reason;   // with finish_reason_set: none when null
  bool no_done = false;
  bool no_usage = false;
  std::optional<std::uint32_t> usage_tokens;  // completion_tokens to report
  std::optional<std::uint32_t> stall_after_tokens;
  std::optional<std::uint32_t> drop_after_tokens;
  std::optional<std::uint32_t> end_after_tokens;
  std::optional<FinishMode> finish_mode;
  std::optional<std::uint32_t> tokens_per_event;
  std::uint32_t events_per_write = 1;         // content events held and written together
  std::size_t split_bytes = 0;                // 0: writes are not split
  double split_delay_ms = 1;
  bool crlf = false;
  bool noise = false;
  std::optional<std::size_t> oversize_line_bytes;
  bool oversize_unterminated = false;
  bool invalid_utf8 = false;
  bool non_json = false;
  bool empty_text_with_delta = false;
  bool events_after_done = false;
  std::optional<int> reject_images;
  // This request's override of --reasoning-tokens, --reasoning-field and --tool-calls.
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::string> reasoning_field;
  std::optional<bool> tool_call;
  ResponsesError responses_error = ResponsesError::None;
  std::uint32_t error_after_tokens = 0;       // tokens before the responses error event
};

// Reads one fault object. Unknown keys and mistyped values are errors (the message names
// the key), so a misspelt fault never passes silently as normal behaviour.
std::optional<Fault> parse_fault(const nlohmann::json& object, std::string& error);

// First in, first out: each completion request takes the next fault, if any.
class FaultQueue {
 public:
  void push(Fault f) { queue_.push_back(std::move(f)); }
  Fault take();
  void clear() { queue_.clear(); }
  std::size_t size() const { return queue_.size(); }

 private:
  std::deque<Fault> queue_;
};

}  // namespace tavrin::sim_engine
