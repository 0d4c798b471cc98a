#include "generator/request.h"

#include "corpus/corpus.h"

namespace tavrin::generator {

namespace {

jsonval::Json chat_messages(std::string_view prompt, std::span<const std::string> image_urls) {
  jsonval::Json content = jsonval::Json::array();
  content.push_back({{"type", "text"}, {"text", prompt}});
  for (const std::string& url : image_urls) {
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
  }
  return jsonval::Json::array({{{"role", "user"}, {"content", std::move(content)}}});
}

}  // namespace

CompletionRequest completion_request(std::string_view base_url, std::string_view model,
                                     std::string_view prompt, std::uint32_t max_tokens,
                                     bool chat, std::span<const std::string> image_urls) {
  chat = chat || !image_urls.empty();
  jsonval::Json body = {
      {"model", model},
      {"max_tokens", max_tokens},
      {"min_tokens", max_tokens},
      {"ignore_eos", true},
      {"temperature", 0},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
  };
  if (chat) {
    body["messages"] = chat_messages(prompt, image_urls);
  } else {
    body["prompt"] = prompt;
  }
  std::string url(base_url);
  url += chat ? "/v1/chat/completions" : "/v1/completions";
  return {std::move(url), std::move(body)};
}

CompletionRequest chat_request(std::string_view base_url, std::string_view model,
                               jsonval::Json messages, std::uint32_t max_tokens) {
  CompletionRequest r = completion_request(base_url, model, {}, max_tokens, true, {});
  r.body["messages"] = std::move(messages);
  return r;
}

Expected<CompletionRequest> request(const corpus::Corpus& corpus, std::string_view base_url,
                                    std::string_view model, std::string_view prompt,
                                    std::uint32_t max_tokens) {
  if (!corpus.image_spec) return completion_request(base_url, model, prompt, max_tokens, false, {});
  Expected<std::vector<std::string>> urls = corpus.next_image_urls();
  if (!urls) return urls.error();
  return completion_request(base_url, model, prompt, max_tokens, true, *urls);
}

}  // namespace tavrin::generator
