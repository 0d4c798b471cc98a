// Completion requests as the engine reads them, and the checks that reject them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::sim_engine {

enum class Endpoint : std::uint8_t { Completions, Chat, Responses, Messages };

// What a request's "tool_choice" asks of a reply when it offers tools.
enum class ToolChoice : std::uint8_t {
  Auto,      // absent, "auto" (or the Messages API's {"type":"auto"}): a call while rounds last
  Required,  // "required", a named function, the Messages API's "any" or "tool": always a call
  None,      // "none": never a call
};

// The request path of an endpoint.
std::string_view endpoint_path(Endpoint endpoint);

// Tokens of one block of the prefix cache (vLLM's default block size): a prompt's text is keyed
// in blocks of this many tokens, four characters a token.
inline constexpr std::uint32_t kPrefixBlockTokens = 16;

struct CompletionRequest {
  Endpoint endpoint = Endpoint::Completions;
  std::string model;                // echoed in every event
  std::uint32_t prompt_tokens = 0;  // characters / 4 (rounded up), plus the images' tokens
  std::uint32_t max_tokens = 16;   // "max_output_tokens" on /v1/responses
  std::uint32_t min_tokens = 0;
  bool ignore_eos = false;
  bool stream = false;
  bool include_usage = false;
  std::uint32_t images = 0;
  std::uint32_t natural_length = 0;  // where the simulated model emits its end-of-sequence
  // Tools: whether "tools" offers any, the first one's name, what "tool_choice" asks, and how
  // many assistant turns with tool calls follow the last user message that is not a tool
  // result (the rounds of the agent's current turn so far).
  bool tools = false;
  std::string tool_name;
  ToolChoice tool_choice = ToolChoice::Auto;
  std::uint32_t tool_rounds = 0;
  // The ids the request's tool results answer, in order: "tool_call_id" of chat "tool"
  // messages, "tool_use_id" of Messages API "tool_result" blocks, "call_id" of Responses API
  // "function_call_output" items.
  std::vector<std::string> tool_call_ids;
  // The key of each full kPrefixBlockTokens block of the prompt's text, in order; a key covers
  // the whole text up to its block's end.
  std::vector<std::uint64_t> prefix_blocks;
};

// A refusal: the HTTP status and the text of {"error":{"message":...}}.
struct Rejection {
  int status = 400;
  std::string message;
};

// Tokens of completion the request gets: with ignore_eos exactly max_tokens; otherwise the
// model's natural length, kept within [min_tokens, max_tokens].
std::uint32_t planned_tokens(const CompletionRequest& r);

// Parses a request body ("prompt", "messages" or "input" by endpoint; the Messages API's
// "messages" with content blocks and "system"); validates its members
// and every image data URL. `max_model_len`
// bounds prompt_tokens + max_tokens as an engine's context window does.
std::variant<CompletionRequest, Rejection> parse_completion(Endpoint endpoint,
                                                            std::string_view body,
                                                            std::uint32_t max_model_len);

// Image size read from a PNG data URL, or why the URL is not a usable image.
struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string error;  // non-empty: malformed
};

// Accepts "data:image/png;base64,<standard Base64>" whose bytes carry the PNG signature and
// an IHDR chunk with non-zero dimensions.
ImageInfo inspect_image_url(std::string_view url);

}  // namespace tavrin::sim_engine
