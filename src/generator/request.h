// Completion requests: the endpoint URL and the JSON body of one streaming completion that asks
// for exactly `max_tokens` output tokens (min = max, end-of-sequence ignored, greedy, usage
// reported at the end of the stream).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "jsonval/jsonval.h"

namespace tavrin::corpus {
struct Corpus;
}

namespace tavrin::generator {

struct CompletionRequest {
  // base URL + "/v1/completions", "/v1/chat/completions", "/v1/responses" or "/v1/messages"
  std::string url;
  jsonval::Json body;   // written compact, keys in byte order
};

// The endpoint a request goes to: "completions", "chat", "responses" or "messages".
enum class Api : std::uint8_t { Completions, Chat, Responses, Messages };
inline std::string_view api_name(Api api) {
  switch (api) {
    case Api::Chat: return "chat";
    case Api::Responses: return "responses";
    case Api::Messages: return "messages";
    case Api::Completions: break;
  }
  return "completions";
}
inline std::optional<Api> parse_api(std::string_view name) {
  for (Api api : {Api::Completions, Api::Chat, Api::Responses, Api::Messages}) {
    if (api_name(api) == name) return api;
  }
  return std::nullopt;
}

// The same request for the Responses API ("/v1/responses"): the prompt, or the messages, as
// "input" (image parts as "input_image"), "max_tokens" as "max_output_tokens", no
// "stream_options" (the final event carries the usage anyway).
void to_responses(CompletionRequest& request, std::string_view base_url);

// The version the Messages API is asked to speak ("anthropic-version").
inline constexpr std::string_view MESSAGES_API_VERSION = "2023-06-01";

// The same request for the Messages API ("/v1/messages"): the prompt as one user message, chat
// content parts as Messages API blocks ("text", and "image" with its source), system messages
// as the top-level "system" text, no "stream_options" (its events carry the usage anyway).
void to_messages(CompletionRequest& request, std::string_view base_url);

// The headers an API asks for beside the job's own: on the Messages API "anthropic-version",
// and the key (when not empty) as "x-api-key" too, since its servers read it there. None for
// the other APIs.
std::vector<std::pair<std::string, std::string>> api_headers(Api api, std::string_view key);

// Adds each member of `fields` (an object) to `body`. The members are the caller's own engine
// options; none of them is one the harness sets (see job::OWNED_FIELDS).
void merge_fields(jsonval::Json& body, const jsonval::Json& fields);

// A text completion when `image_urls` is empty and `chat` is false; otherwise a chat completion
// whose one user message holds the prompt, then one image part per URL, in order.
CompletionRequest completion_request(std::string_view base_url, std::string_view model,
                                     std::string_view prompt, std::uint32_t max_tokens,
                                     bool chat, std::span<const std::string> image_urls);

// A chat completion whose "messages" are `messages` as given (an array of role/content
// objects), with the same options as completion_request.
CompletionRequest chat_request(std::string_view base_url, std::string_view model,
                               jsonval::Json messages, std::uint32_t max_tokens);

// The request for `prompt` built from the corpus: a chat completion with a fresh set of images
// when the corpus carries image parameters (advancing its image counter), else a text
// completion. The only error is the corpus's failure to produce the images.
Expected<CompletionRequest> request(const corpus::Corpus& corpus, std::string_view base_url,
                                    std::string_view model, std::string_view prompt,
                                    std::uint32_t max_tokens);

}  // namespace tavrin::generator
