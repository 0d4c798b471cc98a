/*
 * Builds the JSON body and URL of a streaming completion, and rewrites them in place for other
 * APIs. completion_request lays down the shared options and either a prompt or chat messages;
 * chat_request and request both go through it. to_messages and to_responses start from that form
 * and move its content out, so a request is converted at most once, by one of them. merge_fields
 * writes straight into a body, replacing what is there.
 */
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
  // Plain string content needs no conversion and is returned as it is.
  if (!content.is_array()) return content;
  jsonval::Json parts = jsonval::Json::array();
  for (const jsonval::Json& part : content) {
    const auto type = part.find("type");
    if (type != part.end() && *type == "text") {
      parts.push_back({{"type", "input_text"}, {"text", part.value("text", "")}});
    } else if (type != part.end() && *type == "image_url" && part.contains("image_url")) {
      const jsonval::Json& image = part["image_url"];
      // The image may be given as an object with a "url" member or as the bare URL; both end up as
      // a bare URL here.
      jsonval::Json url = image.is_object() ? jsonval::Json(image.value("url", "")) : image;
      parts.push_back({{"type", "input_image"}, {"image_url", std::move(url)}});
    } else {
      // Parts of other types are copied unchanged instead of being dropped.
      parts.push_back(part);
    }
  }
  return parts;
}

// Chat content parts as Messages API blocks: "text" stays, an image URL becomes an "image"
// block whose source is its base64 data (a data URL) or the URL itself.
jsonval::Json message_content(const jsonval::Json& content) {
  if (!content.is_array()) return content;
  jsonval::Json blocks = jsonval::Json::array();
  for (const jsonval::Json& part : content) {
    const auto type = part.find("type");
    if (type == part.end() || *type != "image_url" || !part.contains("image_url")) {
      blocks.push_back(part);
      continue;
    }
    const jsonval::Json& image = part["image_url"];
    std::string url;
    if (image.is_object() && image.contains("url") && image["url"].is_string()) url = image["url"];
    if (image.is_string()) url = image.get<std::string>();
    const std::size_t comma = url.find(',');
    jsonval::Json source;
    // For "data:image/png;base64,AAAA" the comma is at 21. Taking off the 5 characters of "data:"
    // and the 7 of ";base64" leaves 21 - 5 - 7 = 9, the length of "image/png"; the data is what
    // follows the comma. The prefix and suffix tests ensure that this length is never negative.
    if (url.starts_with("data:") && comma != std::string::npos &&
        url.substr(0, comma).ends_with(";base64")) {
      source = {{"type", "base64"},
                {"media_type", url.substr(5, comma - 5 - 7)},
                {"data", url.substr(comma + 1)}};
    } else {
      source = {{"type", "url"}, {"url", url}};
    }
    blocks.push_back({{"type", "image"}, {"source", std::move(source)}});
  }
  return blocks;
}

// The text of a system message's content: a string, or its text parts joined.
std::string system_text(const jsonval::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const jsonval::Json& part : content) {
    if (part.is_object() && part.value("type", "") == "text") {
      // The line break goes between text parts only, so there is none at the start or the end.
      // Parts that are not text contribute nothing.
      if (!text.empty()) text += "\n";
      text += part.value("text", "");
    }
  }
  return text;
}

}  // namespace

void to_messages(CompletionRequest& request, std::string_view base_url) {
  jsonval::Json& body = request.body;
  if (body.contains("messages")) {
    jsonval::Json messages = jsonval::Json::array();
    std::string system;
    for (jsonval::Json& message : body["messages"]) {
      // A message without content reads as an empty string here, which adds no text if it is a
      // system message. Other messages without content are passed on without that key.
      const jsonval::Json content = message.value("content", jsonval::Json(""));
      if (message.value("role", "") == "system") {
        if (!system.empty()) system += "\n";
        system += system_text(content);
        // System messages leave the list and their texts are collected in order: "A" and "B"
        // become "A\nB" in the top-level field.
        continue;
      }
      if (message.contains("content")) message["content"] = message_content(content);
      messages.push_back(std::move(message));
    }
    // The old array's kept messages have been moved from by now, so the whole array is replaced.
    body["messages"] = std::move(messages);
    if (!system.empty()) body["system"] = std::move(system);
  } else {
    body["messages"] =
        jsonval::Json::array({{{"role", "user"}, {"content", std::move(body["prompt"])}}});
    body.erase("prompt");
  }
  // The other options, "max_tokens" among them, keep their names on this API.
  body.erase("stream_options");
  request.url = std::string(base_url) + "/v1/messages";
}

std::vector<std::pair<std::string, std::string>> api_headers(Api api, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (api != Api::Messages) return headers;
  headers.emplace_back("anthropic-version", MESSAGES_API_VERSION);
  if (!key.empty()) headers.emplace_back("x-api-key", key);
  return headers;
}

void to_responses(CompletionRequest& request, std::string_view base_url) {
  jsonval::Json& body = request.body;
  if (body.contains("messages")) {
    jsonval::Json input = jsonval::Json::array();
    for (jsonval::Json& message : body["messages"]) {
      // Roles are not looked at: a system message stays in the input list, unlike in to_messages.
      if (message.contains("content")) message["content"] = input_content(message["content"]);
      input.push_back(std::move(message));
    }
    body.erase("messages");
    body["input"] = std::move(input);
  } else {
    body["input"] = std::move(body["prompt"]);
    body.erase("prompt");
  }
  // The limit has to be copied before its old key is erased.
  body["max_output_tokens"] = body["max_tokens"];
  body.erase("max_tokens");
  body.erase("stream_options");
  request.url = std::string(base_url) + "/v1/responses";
}

void merge_fields(jsonval::Json& body, const jsonval::Json& fields) {
  // Anything but an object, such as null, leaves the body as it was.
  if (!fields.is_object()) return;
  // An existing key is overwritten, and a nested object is replaced whole, not merged member by
  // member.
  for (const auto& [key, value] : fields.items()) body[key] = value;
}

CompletionRequest completion_request(std::string_view base_url, std::string_view model,
                                     std::string_view prompt, std::uint32_t max_tokens,
                                     bool chat, std::span<const std::string> image_urls) {
  // Images force the chat form even when the caller did not ask for it, because the text form has
  // only a prompt and would lose them.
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
  // Built with an empty prompt whose message is replaced at once, so the options are defined in
  // one place only.
  CompletionRequest r = completion_request(base_url, model, {}, max_tokens, true, {});
  r.body["messages"] = std::move(messages);
  return r;
}

Expected<CompletionRequest> request(const corpus::Corpus& corpus, std::string_view base_url,
                                    std::string_view model, std::string_view prompt,
                                    std::uint32_t max_tokens) {
  if (!corpus.image_spec) return completion_request(base_url, model, prompt, max_tokens, false, {});
  Expected<std::vector<std::string>> urls = corpus.next_image_urls();
  // A failure to produce images ends here, before any body is built.
  if (!urls) return urls.error();
  return completion_request(base_url, model, prompt, max_tokens, true, *urls);
}

}  // namespace tavrin::generator
