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

// Chat content parts in the Responses API's words: "input_text", and "input_image" with its URL.
jsonval::Json input_content(const jsonval::Json& content) {
  if (!content.is_array()) return content;
  jsonval::Json parts = jsonval::Json::array();
  for (const jsonval::Json& part : content) {
    const auto type = part.find("type");
    if (type != part.end() && *type == "text") {
      parts.push_back({{"type", "input_text"}, {"text", part.value("text", "")}});
    } else if (type != part.end() && *type == "image_url" && part.contains("image_url")) {
      const jsonval::Json& image = part["image_url"];
      jsonval::Json url = image.is_object() ? jsonval::Json(image.value("url", "")) : image;
      parts.push_back({{"type", "input_image"}, {"image_url", std::move(url)}});
    } else {
      parts.push_back(part);
    }
  }
  return parts;
}

}  // namespace

void to_responses(CompletionRequest& request, std::string_view base_url) {
  jsonval::Json& body = request.body;
  if (body.contains("messages")) {
    jsonval::Json input = jsonval::Json::array();
    for (jsonval::Json& message : body["messages"]) {
      if (message.contains("content")) message["content"] = input_content(message["content"]);
      input.push_back(std::move(message));
    }
    body.erase("messages");
    body["input"] = std::move(input);
  } else {
    body["input"] = std::move(body["prompt"]);
    body.erase("prompt");
  }
  body["max_output_tokens"] = body["max_tokens"];
  body.erase("max_tokens");
  body.erase("stream_options");
  request.url = std::string(base_url) + "/v1/responses";
}

void merge_fields(jsonval::Json& body, const jsonval::Json& fields) {
  if (!fields.is_object()) return;
  for (const auto& [key, value] : fields.items()) body[key] = value;
}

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
