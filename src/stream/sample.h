// The outcome of one streamed request and of the capability probe. These records are read by
// the point statistics, the probe classification, the phases and the result documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::stream {

// Why a request did not yield an acceptable completion. Order and JSON strings are fixed.
enum class RequestFailureReason : std::uint8_t {
  FirstTokenTimeout = 0,      // "first_token_timeout": no content before the head deadline
  EmptyResponse = 1,          // "empty_response": 2xx stream ended without content
  DecodeTimeout = 2,          // "decode_timeout": stalled for the idle window after content
  ConnectionFailed = 3,       // "connection_failed": send failed or broke before the head
  ConnectionInterrupted = 4,  // "connection_interrupted": 2xx body broke off / ended early
  HttpError = 5,              // "http_error": status outside 200..299
  InvalidCompletion = 6,      // "invalid_completion": finished, but the verdict is Invalid
  EngineError = 7,            // "engine_error": the stream carried the engine's error event
};

std::string_view failure_reason_name(RequestFailureReason reason);
// The reason as a JSON value: its string, or null when there is none.
nlohmann::json failure_reason_json(const std::optional<RequestFailureReason>& reason);
std::optional<RequestFailureReason> parse_failure_reason(std::string_view name);

// The clock that stamped a request's events: the kernel's receive time of the data ("kernel"),
// or the moment the client read it ("read").
enum class StampSource : std::uint8_t { Read = 0, Kernel = 1 };
std::string_view stamp_source_name(StampSource source);

// A tool call of a chat reply as it streamed: its id, the function's name and its arguments
// text (the pieces joined).
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// One request, condensed. Latencies in milliseconds.
struct RequestSample {
  std::optional<double> ttft_ms;             // present iff a content event arrived
  std::optional<double> tpot_ms;             // present iff content arrived and output_tokens >= 2
  std::optional<double> e2el_ms;             // present iff a content event arrived
  // Time to first answer: to the first answer or tool-call event (a reasoning model's thinking
  // comes before it); absent when none arrived.
  std::optional<double> ttfa_ms;
  std::vector<double> itl_ms;                // gaps between consecutive content events
  std::optional<std::string> error_body;     // non-2xx: first 4096 bytes, lossy UTF-8, key masked
  std::optional<std::uint16_t> http_status;  // non-2xx: the status
  std::uint32_t output_tokens = 0;
  // Of output_tokens: the reasoning (the engine's own count when it sent one, else the
  // reasoning events) and the rest, the answer. Meaningful when typed_output() holds.
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t answer_tokens = 0;
  bool saw_reasoning = false;   // a reasoning event arrived
  bool saw_tool_calls = false;  // a tool-call event arrived
  // Reads of the response (turns in which the transport took what the socket held) that
  // carried at least one content event. Content events beyond one per read arrived together
  // with another, so their gaps say nothing of the engine's pace.
  std::uint32_t content_reads = 0;
  bool completed = false;       // verdict Complete or ShortStop
  bool short_stop = false;      // verdict ShortStop
  bool no_first_token = false;  // head deadline passed, or 2xx stream ended without content
  bool timed_out = false;       // failure_reason == FirstTokenTimeout
  std::optional<RequestFailureReason> failure_reason;  // absent iff completed
  StampSource stamp = StampSource::Read;
  // When the request's clock started, which is when it was sent; the clock's zero when it was
  // never taken up (refused before it could start).
  std::chrono::steady_clock::time_point started_at{};
  // When the client took the request's end (its stream ended, failed or was given up); the
  // clock's zero when it never started.
  std::chrono::steady_clock::time_point ended_at{};
  // Open-loop points only (absent in a closed loop), ms: the request's instant in the schedule
  // (from the point's first instant), its send lag (sent minus scheduled, the wait for a slot
  // included) and its wait for a free slot (0 when it did not wait).
  std::optional<double> scheduled_ms;
  std::optional<double> send_lag_ms;
  std::optional<double> queue_wait_ms;
  // The engine's own count of the prompt ("usage"."prompt_tokens" of the stream), when given.
  std::optional<std::uint32_t> prompt_tokens;
  // The reply's text, kept only when the request asked for it (a chat turn that later turns
  // carry); empty otherwise.
  std::string reply_text;
  // The reply's tool calls, in the order of their index, kept with the reply's text.
  std::vector<ToolCall> tool_calls;
};

// Whether the reply had more than plain answer text: its answer-apart figures mean something.
inline bool typed_output(const RequestSample& s) { return s.saw_reasoning || s.saw_tool_calls; }

// The decoding time spread over the tokens after the first, in ms: none without both latencies
// or with fewer than two output tokens.
inline std::optional<double> tpot_from(const RequestSample& s) {
  if (!s.ttft_ms || !s.e2el_ms || s.output_tokens < 2) return std::nullopt;
  return (*s.e2el_ms - *s.ttft_ms) / (s.output_tokens - 1);
}

// The capability probe's measurement.
struct ProbeMeasured {
  std::optional<double> ttft_ms;
  std::optional<double> itl_ms;  // mean gap; only for a completed probe with >= 6 tokens
  std::uint32_t output_tokens = 0;
  // Of output_tokens: the reasoning (the engine's own count when it sent one, else the
  // reasoning events) and the rest, the answer. Meaningful when typed_output() holds.
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t answer_tokens = 0;
  bool saw_reasoning = false;   // a reasoning event arrived
  bool saw_tool_calls = false;  // a tool-call event arrived
  bool timed_out = false;
  bool profile_unavailable = false;
  std::optional<RequestFailureReason> failure_reason;
};

// The probe got nothing that can be measured.
struct ProbeNoResponse {
  std::optional<RequestFailureReason> failure_reason;
};

// Errors of the probe travel separately, as a BenchError.
using ProbeOutcome = std::variant<ProbeMeasured, ProbeNoResponse>;

}  // namespace tavrin::stream
