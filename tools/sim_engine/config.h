// Command-line configuration of the simulated engine and its parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sim_engine {

// Where the finish reason of a stream travels.
enum class FinishMode : std::uint8_t {
  LastToken,  // on the event of the last token
  Separate,   // on a further event with empty text
  WithUsage,  // on the usage event (a separate event when no usage event is sent)
};

std::optional<FinishMode> finish_mode_from(const std::string& text);

// Whether `name` is a chat delta member that engines stream reasoning text in:
// "reasoning_content" or "reasoning".
bool reasoning_field_valid(std::string_view name);

// The continuous-batching load model. Times are milliseconds before the time scale applies.
struct ModelParams {
  std::uint32_t batch_capacity = 256;   // most sequences decoded in one step
  double base_step_ms = 1.5;            // fixed cost of one decode step
  double per_seq_step_ms = 0.9;         // added per running sequence
  double prefill_ms_per_1k = 40.0;      // prefill cost per 1000 prompt tokens admitted in a step
  std::uint32_t block_size = 16;        // tokens per KV block
  std::uint32_t kv_blocks = 4096;       // KV blocks in the cache
  std::uint32_t max_model_len = 8192;   // longest prompt + completion accepted
};

// Requests the engine reads and never answers (the connection stays open until the client
// leaves), as a hung server does.
enum class Silence : std::uint8_t {
  None,
  Metrics,  // GET /metrics
  All,      // every request but the /admin/ ones
};

struct Config {
  std::uint16_t port = 0;               // 0: the system picks a free port
  std::string model = "sim-model";      // the name /v1/models lists
  double time_scale = 1.0;              // every delay is multiplied by this
  bool no_delay = false;                // every delay is zero
  FinishMode finish_mode = FinishMode::LastToken;
  std::uint32_t tokens_per_event = 1;
  // Replies of chat and responses requests: the first reasoning_tokens tokens are reasoning,
  // streamed in the chat delta member reasoning_field; with tool_calls the answer is a call.
  std::uint32_t reasoning_tokens = 0;
  std::string reasoning_field = "reasoning_content";
  bool tool_calls = false;
  // A request that offers "tools" (with "tool_choice" absent or "auto") is answered with a
  // tool call while fewer than tool_rounds assistant turns with calls follow its last user
  // message; "required" (or a named tool) always gets a call, "none" never.
  std::uint32_t tool_rounds = 1;
  int reject_images = 0;                // 0: images accepted; else the status they get
  std::string tls_cert;                 // both set: serve HTTPS
  std::string tls_key;
  Silence silence = Silence::None;
  // Set: after this many completion requests, every request but the /admin/ ones goes
  // unanswered as with --silent all (an engine that hangs mid-run).
  std::optional<std::uint64_t> silent_after;
  ModelParams model_params;
  // How connections behave, as some real servers do. Wall-clock milliseconds: neither the time
  // scale nor --no-delay applies.
  std::optional<double> close_after_stream_ms;  // close this long after a stream, head says keep-alive
  double hold_after_done_ms = 0;                // body held open this long after "[DONE]"
  std::string api_key;  // not empty: /v1/ and /metrics need "Authorization: Bearer <key>"
  bool record_bodies = false;  // keep each completion request's path and body (/admin/requests)
  // Not empty: keep a record of each completion request (/admin/requests) with this header's
  // value (lower case name), its tool results' ids and the tool call it was answered with.
  std::string session_header;
  bool prefix_cache = false;   // keep a prefix cache and count its hits in /metrics

  bool tls() const { return !tls_cert.empty(); }
  // Whether a request for `path` goes unanswered.
  bool silent_on(std::string_view path) const {
    if (silence == Silence::All) return !path.starts_with("/admin/");
    return silence == Silence::Metrics && path == "/metrics";
  }
  // The factor applied to every configured delay: 0 with no_delay, else time_scale.
  double delay_factor() const { return no_delay ? 0.0 : time_scale; }
  // Milliseconds of wall-clock time, whatever the time scale.
  static std::chrono::nanoseconds wall_ms(double ms) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
  }
  // A configured delay in milliseconds as the engine waits it.
  std::chrono::nanoseconds delay(double ms) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ms * delay_factor() * 1e6));
  }
};

struct ParseResult {
  Config config;
  bool help = false;
  std::string error;  // non-empty: the arguments are invalid
};

// Parses the arguments after the program name.
ParseResult parse_args(const std::vector<std::string>& args);

// The usage text printed by --help, one flag a line with its default.
std::string usage_text();

}  // namespace tavrin::sim_engine
