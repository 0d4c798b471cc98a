/*
 * Turns command-line arguments into a Config, starting from its defaults and changing one member
 * per flag. parse_args walks the list once, sets the bare switches itself and looks up flags that
 * take a value in a table of setters, which convert the text, test its range and store it. The
 * first bad flag or value ends the walk with an error message. Rules that span several flags are
 * tested only after the whole list is read, so flags may come in any order.
 */
#include "config.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace tavrin::sim_engine {

// The match is exact and case-sensitive; any other text gives nullopt, which the --finish-mode
// setter turns into a rejected value.
std::optional<FinishMode> finish_mode_from(const std::string& text) {
  if (text == "last_token") return FinishMode::LastToken;
  if (text == "separate") return FinishMode::Separate;
  if (text == "with_usage") return FinishMode::WithUsage;
  return std::nullopt;
}

bool reasoning_field_valid(std::string_view name) {
  return name == "reasoning_content" || name == "reasoning";
}

namespace {

// Accepts only a complete decimal number no greater than max. from_chars takes no leading space or
// sign for an unsigned type and reports 64-bit overflow through ec, while the end test refuses
// trailing text such as "80x". With max 65535, "70000" parses but is refused. On failure out keeps
// its old value.
bool parse_uint(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  out = v;
  return true;
}

// Accepts a complete, finite, non-negative number. from_chars also reads "inf" and "nan" as valid
// doubles, so isfinite has to turn them away before they could reach the delay arithmetic; "1e999"
// already fails through ec. On failure out is untouched, which lets setters pass a Config member
// directly.
bool parse_double(const std::string& text, double& out) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0) {
    return false;
  }
  out = v;
  return true;
}

using Setter = std::function<bool(Config&, const std::string&)>;

// Builds a setter for an integer member of any width. The cast to the member's type loses nothing
// only while max fits that type, so a new table entry must pass a suitable limit: 65535 for the
// 16-bit port, 0xFFFFFFFF for 32-bit counts. Both bounds are inclusive; for --reject-images 100
// and 999 pass, 99 does not.
Setter uint_into(std::uint64_t min, std::uint64_t max, auto Config::*member) {
  return [=](Config& c, const std::string& v) {
    std::uint64_t n = 0;
    if (!parse_uint(v, max, n) || n < min) return false;
    c.*member = static_cast<std::remove_reference_t<decltype(c.*member)>>(n);
    return true;
  };
}

// Same idea for the 32-bit members of the nested model_params. The upper bound is fixed at the
// largest 32-bit value, so only the minimum varies; the table passes 1 to keep zero out of
// capacities and sizes.
Setter model_uint(std::uint64_t min, std::uint32_t ModelParams::*member) {
  return [=](Config& c, const std::string& v) {
    std::uint64_t n = 0;
    if (!parse_uint(v, 0xFFFFFFFFu, n) || n < min) return false;
    c.model_params.*member = static_cast<std::uint32_t>(n);
    return true;
  };
}

// No local copy is needed because parse_double writes the member only on success. Zero is a legal
// cost.
Setter model_ms(double ModelParams::*member) {
  return [=](Config& c, const std::string& v) { return parse_double(v, c.model_params.*member); };
}

// Maps each flag that takes a value to its setter, which returns false to refuse the text. The map
// is built on the first call and shared afterwards, so the iterators parse_args compares come from
// the same object. Switches without a value don't belong here, since parse_args would consume the
// next argument for them.
const std::map<std::string, Setter>& valued_flags() {
  static const std::map<std::string, Setter> flags = {
      {"--port", uint_into(0, 65535, &Config::port)},
      {"--model",
       [](Config& c, const std::string& v) {
         c.model = v;
         return !v.empty();
       }},
      {"--time-scale",
       [](Config& c, const std::string& v) { return parse_double(v, c.time_scale); }},
      {"--finish-mode",
       [](Config& c, const std::string& v) {
         auto mode = finish_mode_from(v);
         if (mode) c.finish_mode = *mode;
         return mode.has_value();
       }},
      {"--tokens-per-event", uint_into(1, 0xFFFFFFFFu, &Config::tokens_per_event)},
      {"--reasoning-tokens", uint_into(0, 0xFFFFFFFFu, &Config::reasoning_tokens)},
      {"--reasoning-field",
       [](Config& c, const std::string& v) {
         // Stored before it is tested; a refused value still ends parsing with an error, so the
         // result is then marked invalid.
         c.reasoning_field = v;
         return reasoning_field_valid(v);
       }},
      {"--reject-images", uint_into(100, 999, &Config::reject_images)},
      {"--tls-cert",
       [](Config& c, const std::string& v) {
         c.tls_cert = v;
         return !v.empty();
       }},
      {"--tls-key",
       [](Config& c, const std::string& v) {
         c.tls_key = v;
         return !v.empty();
       }},
      {"--silent",
       [](Config& c, const std::string& v) {
         // None doubles as the mark for unrecognised text, so "none" is refused too; leaving the
         // flag out is the way to get that mode.
         c.silence = v == "all" ? Silence::All : v == "metrics" ? Silence::Metrics : Silence::None;
         return c.silence != Silence::None;
       }},
      {"--silent-after",
       [](Config& c, const std::string& v) {
         // Parsed into a local because the member is an optional: an explicit 0 sets it and
         // differs from the flag being absent.
         std::uint64_t n = 0;
         if (!parse_uint(v, UINT64_MAX, n)) return false;
         c.silent_after = n;
         return true;
       }},
      {"--batch-capacity", model_uint(1, &ModelParams::batch_capacity)},
      {"--base-step-ms", model_ms(&ModelParams::base_step_ms)},
      {"--per-seq-step-ms", model_ms(&ModelParams::per_seq_step_ms)},
      {"--prefill-ms-per-1k", model_ms(&ModelParams::prefill_ms_per_1k)},
      {"--block-size", model_uint(1, &ModelParams::block_size)},
      {"--kv-blocks", model_uint(1, &ModelParams::kv_blocks)},
      {"--max-model-len", model_uint(1, &ModelParams::max_model_len)},
      {"--close-after-stream",
       [](Config& c, const std::string& v) {
         double ms = 0;
         if (!parse_double(v, ms)) return false;
         c.close_after_stream_ms = ms;
         return true;
       }},
      {"--hold-after-done-ms",
       [](Config& c, const std::string& v) { return parse_double(v, c.hold_after_done_ms); }},
      {"--api-key", [](Config& c, const std::string& v) { c.api_key = v; return !v.empty(); }},
      {"--tool-rounds", uint_into(0, 0xFFFFFFFFu, &Config::tool_rounds)},
      {"--session-header",
       [](Config& c, const std::string& v) {
         // Cleared first so that a repeated flag replaces the earlier name instead of appending to
         // it. Going through unsigned char matters because tolower is undefined for negative
         // values, which a plain char can hold.
         c.session_header.clear();
         for (const unsigned char ch : v) c.session_header += static_cast<char>(std::tolower(ch));
         return !v.empty();
       }},
  };
  return flags;
}

// Tests what no single setter can see and returns the message, or an empty string when the
// combination is acceptable.
std::string check(const Config& c) {
  // The two differ exactly when one of the pair is given without the other.
  if (c.tls_cert.empty() != c.tls_key.empty()) return "--tls-cert and --tls-key go together";
  const auto& m = c.model_params;
  // Widened to 64 bits before multiplying, since 268435456 blocks of 16 tokens would wrap to 0 in
  // 32 bits and be refused. The defaults give 4096 x 16 = 65536 tokens, enough for 8192; 100
  // blocks of 16 hold 1600 and fail.
  if (std::uint64_t{m.kv_blocks} * m.block_size < m.max_model_len) {
    return "--kv-blocks x --block-size must hold at least --max-model-len tokens";
  }
  return {};
}

}  // namespace

// When a valued flag is repeated the last one wins, as each setter overwrites its member.
ParseResult parse_args(const std::vector<std::string>& args) {
  ParseResult r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Returns at once, so later arguments are not looked at and check() is skipped; an error in an
    // earlier argument has already returned before this point.
    if (flag == "--help" || flag == "-h") {
      r.help = true;
      return r;
    }
    if (flag == "--no-delay") {
      r.config.no_delay = true;
      continue;
    }
    if (flag == "--tool-calls") {
      r.config.tool_calls = true;
      continue;
    }
    if (flag == "--record-bodies") {
      r.config.record_bodies = true;
      continue;
    }
    if (flag == "--prefix-cache") {
      r.config.prefix_cache = true;
      continue;
    }
    auto it = valued_flags().find(flag);
    if (it == valued_flags().end()) {
      r.error = "unknown flag " + flag;
      return r;
    }
    if (i + 1 >= args.size()) {
      r.error = flag + " needs a value";
      return r;
    }
    // Advancing i consumes the value, whatever it looks like: in "--model --help" the second word
    // becomes the model name and no help is requested.
    const std::string& value = args[++i];
    if (!it->second(r.config, value)) {
      r.error = "invalid value for " + flag + ": " + value;
      return r;
    }
  }
  r.error = check(r.config);
  return r;
}

// The raw string is printed exactly as laid out here, and the sequence of a closing parenthesis
// followed by a double quote would end it. The defaults are typed by hand, so a changed
// initialiser in Config or ModelParams needs the same change here.
std::string usage_text() {
  return R"(usage: tavrin-sim-engine [flags]

A simulated OpenAI-compatible streaming engine on 127.0.0.1. Its first stdout line is "port <n>".
It serves /v1/completions, /v1/chat/completions, /v1/responses and /v1/messages (the Messages
API: "anthropic-version" is not required; its typed events, usage in message_delta).

  --port N                 listening port; 0 picks a free one (default 0)
  --model NAME             model name listed by /v1/models (default sim-model)
  --time-scale K           multiply every delay by K (default 1)
  --no-delay               every delay is 0
  --finish-mode MODE       last_token | separate | with_usage (default last_token)
  --tokens-per-event N     tokens carried by one event (default 1)
  --reasoning-tokens R     chat, responses and messages replies begin with R reasoning tokens
                           (thinking blocks on /v1/messages; default 0)
  --reasoning-field F      reasoning_content | reasoning: chat delta member of reasoning text
                           (default reasoning_content)
  --tool-calls             chat, responses and messages replies answer with a tool call
  --tool-rounds N          a request offering "tools" (tool_choice absent or auto) gets a tool
                           call while fewer than N assistant turns with calls follow its last
                           user message, then text; tool_choice required or a named tool
                           always gets one, none never (default 1; 0: only when required)
                           A call invokes the first tool offered (else get_weather); on chat
                           its first delta holds id, type and name, then arguments pieces,
                           finish_reason tool_calls; on /v1/messages a tool_use block, then
                           input_json_delta pieces making {"query": "..."}, stop_reason tool_use
  --reject-images STATUS   answer chat requests with images with STATUS (default: accept)
  --tls-cert FILE          PEM certificate chain; with --tls-key, serve HTTPS
  --tls-key FILE           PEM private key
  --silent WHAT            read and never answer: metrics (GET /metrics) or all (every
                           request but /admin/ ones); connections stay open
  --silent-after N         answer N completion requests, then go silent as with --silent all
  --batch-capacity N       most sequences decoded in one step (default 256)
  --base-step-ms X         fixed cost of one decode step (default 1.5)
  --per-seq-step-ms X      step cost added per running sequence (default 0.9)
  --prefill-ms-per-1k X    prefill cost per 1000 prompt tokens (default 40)
  --block-size N           tokens per KV block (default 16)
  --kv-blocks N            KV blocks in the cache (default 4096)
  --max-model-len N        longest prompt + completion in tokens (default 8192)
  --close-after-stream MS  close each connection MS ms after its stream ends, although the
                           head says keep-alive (default: keep it open)
  --hold-after-done-ms MS  keep a stream's body open MS ms after "[DONE]" (default 0)
  --api-key KEY            /v1/ and /metrics answer 401 without "Authorization: Bearer KEY"
  --record-bodies          keep every completion request's path, headers and body for
                           /admin/requests
  --session-header NAME    keep a record of every completion request for /admin/requests
                           with "session": its NAME header's value (null when absent),
                           "tool_call_ids": the ids its tool results answer ("tool" messages,
                           tool_result blocks, function_call_output items) and "tool_call":
                           the id of the call it was answered with (null: none); the body and
                           headers only with --record-bodies
  --prefix-cache           keep a prefix cache: a prompt's leading blocks of 16 tokens
                           seen before are hits, counted in /metrics as vLLM's
                           prefix_cache_hits_total of prefix_cache_queries_total (default:
                           no cache, every prompt token a miss)
  -h, --help               this text
)";
}

}  // namespace tavrin::sim_engine
