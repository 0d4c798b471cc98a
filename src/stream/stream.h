// The streaming completion reader: a byte-driven state machine that turns one response (head,
// body bytes, how it ended) into one RequestSample. It does no I/O of its own, so recorded byte
// streams drive it in tests exactly as the transport does on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/sample.h"

namespace simdjson::dom {
class parser;
class element;
}

namespace tavrin::stream {

using Clock = std::chrono::steady_clock;

// First-token window and stall window of a stream.
inline constexpr std::chrono::nanoseconds IDLE_TIMEOUT = std::chrono::seconds(180);
// Added to a caller's first-token cap.
inline constexpr std::chrono::nanoseconds FIRST_TOKEN_GRACE = std::chrono::milliseconds(500);
// Bytes of a non-2xx body kept as the error body.
inline constexpr std::size_t ERROR_BODY_LIMIT = 4096;
// Bytes of a non-2xx body read: beyond the kept ones, enough that a key the engine echoes
// across the cut is seen whole and masked before the body is cut (see TransportNotes).
inline constexpr std::size_t ERROR_BODY_READ_LIMIT = ERROR_BODY_LIMIT + 1024;
// Longest unterminated line carried from one body chunk to the next, bytes.
inline constexpr std::size_t LINE_BUFFER_LIMIT = 65536;
// A stream whose output events outnumber twice its max_tokens plus this margin has ignored
// max_tokens: the reader stops there and the request fails (invalid_completion).
inline constexpr std::uint64_t RUNAWAY_MARGIN = 64;

// A duration as (nanoseconds / 1e9 + whole seconds) * 1000.
double duration_ms(std::chrono::nanoseconds d);
// A duration as nanoseconds / 1e9 + whole seconds.
double duration_seconds(std::chrono::nanoseconds d);

// The accounting a stream's verdict is computed from.
//
// Output events are of three kinds: the answer ("text", "delta"."content", a Responses API
// "response.output_text.delta", a Messages API "text_delta"), reasoning
// ("delta"."reasoning_content" or "delta"."reasoning", "response.reasoning_text.delta",
// "thinking_delta") and tool calls (a non-empty name or arguments in "delta"."tool_calls",
// "response.function_call_arguments.delta", a "tool_use" block's start, "input_json_delta").
// Every kind is output: the first token is the first output event of any kind, and the gaps
// run between output events of any kind.
//
// The Messages API's counts are "message_start"."message"."usage"."input_tokens" (with its
// "cache_read_input_tokens" and "cache_creation_input_tokens": the whole prompt) and
// "message_delta"."usage"."output_tokens"; its "stop_reason" is read in the others' words
// ("end_turn" as "stop", "max_tokens" as "length", "tool_use" as "tool_calls").
struct StreamTally {
  std::optional<std::string> finish_reason;              // first non-empty "finish_reason"
  std::optional<std::uint32_t> usage_completion_tokens;  // last "usage"."completion_tokens"
  std::optional<std::uint32_t> usage_prompt_tokens;      // last "usage"."prompt_tokens"
  // Last "usage"."completion_tokens_details"."reasoning_tokens" (or the Responses API's
  // "output_tokens_details"."reasoning_tokens").
  std::optional<std::uint32_t> usage_reasoning_tokens;
  std::uint32_t content_chunks = 0;    // output events of any kind
  std::uint32_t reasoning_chunks = 0;  // of those, reasoning events
  std::uint32_t tool_chunks = 0;       // of those, tool-call events
  // The stream's end marker was seen: "data: [DONE]", the Responses API's final event
  // ("response.completed", "response.incomplete", "response.failed", "error"), or the
  // Messages API's "message_stop" (or its "error").
  bool saw_done = false;
  // The engine's own error event ("response.failed", "error", or a chat event whose "error" is
  // an object): its message, first line. The request failed as engine_error.
  std::optional<std::string> engine_error;
};

enum class StreamVerdict : std::uint8_t { Complete, ShortStop, Invalid };

enum class OutputKind : std::uint8_t { Answer, Reasoning, Tool };

// Judges a finished stream that produced `produced` tokens where `expected` were asked for.
StreamVerdict verdict(const StreamTally& tally, std::uint32_t produced, std::uint32_t expected);

// The bytes of an unterminated line carried from one body chunk to the next.
struct LineBuffer {
  std::string bytes;      // the line so far, at most LINE_BUFFER_LIMIT bytes
  bool skipping = false;  // the line outgrew the limit: its bytes up to the next LF are dropped
};

// Hands every complete line of `chunk`, joined with the start carried in `buffer`, to
// `handler(line)` in order, without its LF (a CR before it is left for the handler's trimming),
// and keeps the bytes after the last LF in `buffer`. A line of more than LINE_BUFFER_LIMIT
// bytes is dropped whole, however the transport cut it: none of its bytes is handed out. The
// handler returns false to ignore the remaining lines of this chunk.
template <class Handler>
void scan_lines(LineBuffer& buffer, std::string_view chunk, Handler&& handler);

// How a response ended, as seen by the transport.
enum class StreamEnd : std::uint8_t {
  BodyEnded,       // the body ended normally, or the reader asked to stop (see wants_more)
  TransportError,  // the connection failed (before the head: sending failed)
  TimedOut,        // now reached deadline() before the response finished
};

// One request's reader. Call on_head once the response head is in, on_body for each body
// chunk, then finish exactly once. Timestamps of events are taken from Clock when the handler
// reaches them. `parser` is borrowed and must outlive the reader (one per thread).
class StreamReader {
 public:
  StreamReader(simdjson::dom::parser& parser, Clock::time_point start_at,
               std::chrono::nanoseconds idle_timeout,
               std::optional<std::chrono::nanoseconds> first_token_cap,
               std::uint32_t expected_tokens);

  // Ends the wait for the response head `limit` after the start when that comes before the
  // head deadline; once the head is in, the windows are those given at construction.
  void limit_head_wait(std::chrono::nanoseconds limit);
  // Keeps the content text of the reply for the sample's reply_text (a chat turn whose
  // conversation goes on); off by default, since nothing else needs it.
  void keep_text() { keep_text_ = true; }

  void on_head(std::uint16_t status);
  // Each call is a read of its own (see RequestSample::content_reads).
  void on_body(std::string_view chunk);
  // The same, with every event of `chunk` taken to have arrived at `arrived` (when the data
  // reached the machine) instead of when the handler reaches it. Chunks given the same instant
  // came in one read (the framing may hand one read over in several chunks).
  void on_body(std::string_view chunk, Clock::time_point arrived);

  // False once nothing more will be read: "[DONE]" seen, the output ran away (see
  // ignored_max_tokens), or ERROR_BODY_READ_LIMIT bytes of an error body read. The sample's error body holds all of them: the client masks the key in it
  // and cuts it to ERROR_BODY_LIMIT.
  bool wants_more() const;
  // The instant at which waiting for the next chunk (or the head) times out.
  Clock::time_point deadline() const;
  bool head_received() const { return status_ != 0; }
  // Output events read so far: what counts as the engine's progress (comments, keep-alives and
  // events without output do not), and what the bound on runaway output counts.
  std::uint64_t output_events() const { return output_events_; }
  std::uint32_t expected_tokens() const { return expected_tokens_; }
  // The stream went past 2 x max_tokens + RUNAWAY_MARGIN output events: it was ended there.
  bool ignored_max_tokens() const { return runaway_; }

  RequestSample finish(StreamEnd end);

  const StreamTally& tally() const { return tally_; }

 private:
  void read_chunk(std::string_view chunk);
  bool handle_line(std::string_view line);
  void handle_event(std::string_view json);
  void on_output(Clock::time_point now, OutputKind kind, std::string_view answer_text);
  bool handle_choice_event(simdjson::dom::element event);
  void handle_typed_event(simdjson::dom::element event, std::string_view type);
  void handle_messages_event(simdjson::dom::element event, std::string_view type);
  void read_usage(simdjson::dom::element usage, const char* completion, const char* prompt,
                  const char* details);
  void set_finish(std::string_view reason);
  // Every output event goes through here, whatever its kind.
  void count_output_event();
  Clock::time_point event_time() const { return last_arrival_ ? *last_arrival_ : Clock::now(); }
  RequestSample finish_outcome(StreamEnd end);
  RequestSample finish_error_status() const;
  RequestSample finish_stream(StreamEnd end);
  void count_reasoning(RequestSample& sample) const;

  simdjson::dom::parser& parser_;
  std::string scratch_;  // padded copy of the event being parsed
  Clock::time_point start_at_;
  Clock::time_point head_deadline_;
  std::optional<Clock::time_point> answer_deadline_;  // for the response head only
  std::chrono::nanoseconds idle_timeout_;
  std::uint32_t expected_tokens_;
  std::uint16_t status_ = 0;  // 0 until the head is in
  StreamTally tally_;
  std::optional<Clock::time_point> first_token_at_;
  std::optional<Clock::time_point> first_answer_at_;  // first answer or tool-call event
  std::optional<Clock::time_point> last_token_at_;
  std::optional<Clock::time_point> finished_at_;
  Clock::time_point last_activity_at_;
  LineBuffer line_buffer_;
  std::string event_name_;  // the "event:" line of the event being read, until its blank line
  std::string error_body_;  // raw bytes of a non-2xx body, at most ERROR_BODY_READ_LIMIT
  std::vector<double> itl_ms_;
  std::optional<Clock::time_point> last_arrival_;  // of the latest chunk, when the transport said
  bool new_read_ = true;  // no content event counted from the latest read yet
  std::uint32_t content_reads_ = 0;
  std::uint64_t output_events_ = 0;
  bool runaway_ = false;
  bool keep_text_ = false;
  std::string reply_text_;
  std::vector<ToolCall> tool_calls_;  // kept with the text: by the calls' "index"
  std::size_t tool_call_bytes_ = 0;   // ids, names and arguments kept so far
  bool tool_calls_dropped_ = false;   // beyond MAX_KEPT_TOOL_BYTES: none kept
  void keep_tool_calls(simdjson::dom::element delta);
};

// ---------------------------------------------------------------------------------------------

template <class Handler>
void scan_lines(LineBuffer& buffer, std::string_view chunk, Handler&& handler) {
  bool more = true;
  for (;;) {
    const std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) break;
    const std::string_view piece = chunk.substr(0, lf);
    chunk.remove_prefix(lf + 1);
    if (buffer.skipping) {
      buffer.skipping = false;  // the LF that ends the dropped line
    } else if (buffer.bytes.empty()) {
      if (more && piece.size() <= LINE_BUFFER_LIMIT) more = handler(piece);
    } else {
      // The line began in an earlier chunk: join it.
      if (more && buffer.bytes.size() + piece.size() <= LINE_BUFFER_LIMIT) {
        buffer.bytes.append(piece);
        more = handler(std::string_view(buffer.bytes));
      }
      buffer.bytes.clear();
    }
  }
  if (buffer.skipping || chunk.empty()) return;
  if (buffer.bytes.size() + chunk.size() > LINE_BUFFER_LIMIT) {
    buffer.bytes.clear();
    buffer.skipping = true;
  } else {
    buffer.bytes.append(chunk);
  }
}

}  // namespace tavrin::stream
