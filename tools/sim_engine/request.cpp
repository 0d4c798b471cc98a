/*
 * Turns a request body into a CompletionRequest, or into a Rejection with the message for the
 * client. parse_completion reads the options first, then sends the prompt to the collector for its
 * endpoint; the collectors add text, images and tool call ids to one Collected. From those totals
 * come the prompt size, the prefix keys and a repeatable reply length, which planned_tokens later
 * bounds by the request's limits. Throughout, an empty optional from a collector means success.
 */
#include "request.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace tavrin::sim_engine {

namespace {

using Json = nlohmann::json;

constexpr std::uint32_t kImagePatch = 28;  // pixels per side of one image token

// Each side is rounded up to whole patches: 224 x 224 pixels give 8 x 8 = 64 tokens, and 225 x 224
// give 9 x 8 = 72. The product is formed in 64 bits and capped at 1 << 20 before it is narrowed.
// Callers pass only images that inspect_image_url accepted, which bounds the sides.
std::uint32_t image_tokens(const ImageInfo& img) {
  std::uint64_t across = (img.width + kImagePatch - 1) / kImagePatch;
  std::uint64_t down = (img.height + kImagePatch - 1) / kImagePatch;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(across * down, 1u << 20));
}

// FNV-1a over the prompt text: a stable seed for the simulated end-of-sequence position.
// The hash so far at the end of every full prefix block is the block's key in a prefix cache:
// two texts share a key exactly when they share the text up to that block's end.
struct TextDigest {
  std::uint64_t hash = 1469598103934665603ull;
  std::uint64_t chars = 0;
  std::vector<std::uint64_t> blocks;
  // Text is taken byte by byte with nothing between calls, so adding "ab" and then "c" gives the
  // same digest as adding "abc". Chars therefore counts UTF-8 bytes, not characters.
  void add(std::string_view s) {
    for (unsigned char c : s) {
      hash = (hash ^ c) * 1099511628211ull;
      // A block is kPrefixBlockTokens tokens at 4 chars each, the same ratio parse_completion uses
      // for the prompt size. A partly filled last block gets no key.
      if (++chars % (std::uint64_t{kPrefixBlockTokens} * 4) == 0) blocks.push_back(hash);
    }
  }
};

// What the collectors gather over the whole request. After a refusal it may be half filled, and
// parse_completion then returns without using it.
struct Collected {
  TextDigest text;
  std::uint64_t image_tokens = 0;
  std::uint32_t images = 0;
  std::vector<std::string> tool_call_ids;
};

std::optional<Rejection> collect_prompt(const Json& prompt, Collected& out) {
  if (prompt.is_string()) {
    out.text.add(prompt.get_ref<const std::string&>());
    return std::nullopt;
  }
  if (prompt.is_array() && !prompt.empty()) {
    for (const auto& item : prompt) {
      // Strings of an array run together into one text. A token id adds 4 chars so that it comes
      // out as one token in the final count; its value does not enter the hash.
      if (item.is_string()) out.text.add(item.get_ref<const std::string&>());
      else if (item.is_number_integer()) out.text.chars += 4;  // one token id
      else return Rejection{400, "\"prompt\" must be a string or an array of strings or token ids"};
    }
    return std::nullopt;
  }
  return Rejection{400, "\"prompt\" must be a non-empty string or array"};
}

std::optional<Rejection> collect_part(const Json& part, Collected& out) {
  // Indexing a const Json requires that the key exists, so each of these chains tests contains
  // before it uses the brackets. Keep that order when adding a check.
  if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) {
    return Rejection{400, "each content part must be an object with a \"type\""};
  }
  const auto& type = part["type"].get_ref<const std::string&>();
  if (type == "text") {
    if (!part.contains("text") || !part["text"].is_string()) {
      return Rejection{400, "a text content part needs a string \"text\""};
    }
    out.text.add(part["text"].get_ref<const std::string&>());
    return std::nullopt;
  }
  if (type == "image_url") {
    // Points into the parsed document, which avoids copying a data URL that may be large.
    const Json* url = nullptr;
    if (part.contains("image_url") && part["image_url"].is_object() &&
        part["image_url"].contains("url") && part["image_url"]["url"].is_string()) {
      url = &part["image_url"]["url"];
    }
    if (!url) return Rejection{400, "an image_url content part needs \"image_url\".\"url\""};
    ImageInfo img = inspect_image_url(url->get_ref<const std::string&>());
    if (!img.error.empty()) {
      // The number counts images across the whole request from 1, not within this message, because
      // out.images holds those accepted so far.
      return Rejection{400, "image " + std::to_string(out.images + 1) + " is invalid: " + img.error};
    }
    out.images += 1;
    out.image_tokens += image_tokens(img);
    return std::nullopt;
  }
  return Rejection{400, "unsupported content part type \"" + type + "\""};
}

// A part of a /v1/responses input message: "input_text" or "input_image".
std::optional<Rejection> collect_input_part(const Json& part, Collected& out) {
  if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) {
    return Rejection{400, "each content part must be an object with a \"type\""};
  }
  const auto& type = part["type"].get_ref<const std::string&>();
  // Both names are accepted because a client sends earlier replies back as input, and those hold
  // output_text parts.
  if (type == "input_text" || type == "output_text") {
    if (!part.contains("text") || !part["text"].is_string()) {
      return Rejection{400, "an " + type + " content part needs a string \"text\""};
    }
    out.text.add(part["text"].get_ref<const std::string&>());
    return std::nullopt;
  }
  if (type == "input_image") {
    if (!part.contains("image_url") || !part["image_url"].is_string()) {
      return Rejection{400, "an input_image content part needs a string \"image_url\""};
    }
    // Here the URL is the member itself, while a chat part wraps it in an object.
    ImageInfo img = inspect_image_url(part["image_url"].get_ref<const std::string&>());
    if (!img.error.empty()) {
      return Rejection{400, "image " + std::to_string(out.images + 1) + " is invalid: " + img.error};
    }
    out.images += 1;
    out.image_tokens += image_tokens(img);
    return std::nullopt;
  }
  return Rejection{400, "unsupported content part type \"" + type + "\""};
}

// The string member `key` of an object; empty when it is absent or not a string.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tool-call side of a chat message or a Responses API input item: a "tool" message's
// "tool_call_id", an assistant's "tool_calls" (their arguments count as text), a
// "function_call" item's arguments, a "function_call_output" item's "call_id" and output.
// True when the item holds nothing else to read.
bool collect_tool_item(const Json& m, Collected& out) {
  if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
    for (const Json& call : m["tool_calls"]) {
      // A malformed call is passed over, not refused; only the arguments of well-formed calls add
      // text.
      if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
      // The value call returns a temporary, and binding it to a const reference keeps it alive to
      // the end of the loop body.
      const Json& args = call["function"].value("arguments", Json(""));
      if (args.is_string()) out.text.add(args.get_ref<const std::string&>());
    }
  }
  // Only the id is taken here. The function goes on to return false for such a message, so that
  // collect_contents still reads its content.
  if (text_of(m, "role") == "tool" && m.contains("tool_call_id") && m["tool_call_id"].is_string()) {
    out.tool_call_ids.push_back(m["tool_call_id"].get<std::string>());
  }
  const std::string type = text_of(m, "type");
  if (type == "function_call") {
    out.text.add(text_of(m, "arguments"));
    // Such an item has no "content", so returning true is what keeps collect_contents from
    // refusing it.
    return true;
  }
  if (type == "function_call_output") {
    out.tool_call_ids.push_back(text_of(m, "call_id"));
    out.text.add(text_of(m, "output"));
    return true;
  }
  return false;
}

// A text of a Messages API block list or string: "text", "thinking", a "tool_use" block's
// input (as JSON text) and a "tool_result" block's content (whose "tool_use_id" is noted).
std::optional<Rejection> collect_block(const Json& block, Collected& out);

// Calls collect_block for each entry, which calls back here for the content of a tool result; this
// is why collect_block is declared ahead.
std::optional<Rejection> collect_blocks(const Json& content, Collected& out) {
  if (content.is_string()) {
    out.text.add(content.get_ref<const std::string&>());
    return std::nullopt;
  }
  if (!content.is_array()) return Rejection{400, "message \"content\" must be a string or an array of blocks"};
  for (const Json& block : content) {
    if (auto r = collect_block(block, out)) return r;
  }
  return std::nullopt;
}

std::optional<Rejection> collect_block(const Json& block, Collected& out) {
  if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) {
    return Rejection{400, "each content block must be an object with a \"type\""};
  }
  const auto& type = block["type"].get_ref<const std::string&>();
  // One pointer both selects the branch and names the member to read, as these two block types
  // keep their text under their own type name.
  const char* text_key = type == "text" ? "text" : type == "thinking" ? "thinking" : nullptr;
  if (text_key) {
    if (!block.contains(text_key) || !block[text_key].is_string()) {
      return Rejection{400, "a " + type + " block needs a string \"" + text_key + "\""};
    }
    out.text.add(block[text_key].get_ref<const std::string&>());
    return std::nullopt;
  }
  if (type == "tool_use") {
    if (!block.contains("id") || !block["id"].is_string() || !block.contains("name") ||
        !block.contains("input") || !block["input"].is_object()) {
      return Rejection{400, "a tool_use block needs \"id\", \"name\" and an object \"input\""};
    }
    // Json sorts object keys, so the same input gives the same text and hash in whatever order the
    // client wrote its members.
    out.text.add(block["input"].dump());
    return std::nullopt;
  }
  if (type == "tool_result") {
    if (!block.contains("tool_use_id") || !block["tool_use_id"].is_string()) {
      return Rejection{400, "a tool_result block needs a string \"tool_use_id\""};
    }
    out.tool_call_ids.push_back(block["tool_use_id"].get<std::string>());
    // A result without content is valid and contributes just its id.
    return block.contains("content") ? collect_blocks(block["content"], out) : std::nullopt;
  }
  if (type == "image") {
    const Json& source = block.value("source", Json::object());
    // A source that is not an object makes text_of return an empty string, so the refusal comes
    // before the other tests look inside it.
    if (text_of(source, "type") != "base64" || !source.contains("data") || !source["data"].is_string()) {
      return Rejection{400, "an image block needs a base64 \"source\""};
    }
    // Rebuilds the data URL form so that inspect_image_url applies the same checks as for the
    // other endpoints. A media type other than image/png is therefore refused there.
    const std::string url = "data:" + text_of(source, "media_type") + ";base64," + source["data"].get<std::string>();
    ImageInfo img = inspect_image_url(url);
    if (!img.error.empty()) {
      return Rejection{400, "image " + std::to_string(out.images + 1) + " is invalid: " + img.error};
    }
    out.images += 1;
    out.image_tokens += image_tokens(img);
    return std::nullopt;
  }
  // Accepted so that a conversation can be sent back unchanged; it adds nothing to the text or the
  // token count.
  if (type == "redacted_thinking") return std::nullopt;
  return Rejection{400, "unsupported content block type \"" + type + "\""};
}

// The Messages API's "messages" (roles user and assistant only) and "system".
std::optional<Rejection> collect_anthropic(const Json& doc, Collected& out) {
  // Relies on parse_completion having checked that the key exists.
  const Json& messages = doc["messages"];
  if (!messages.is_array() || messages.empty()) {
    return Rejection{400, "\"messages\" must be a non-empty array"};
  }
  for (const Json& m : messages) {
    // An entry that is not an object gets an empty role and is refused here, before contains and
    // the brackets are used on it.
    const std::string role = m.is_object() ? text_of(m, "role") : "";
    if (role != "user" && role != "assistant") {
      return Rejection{400, "each message needs \"role\" \"user\" or \"assistant\" (a system prompt is \"system\")"};
    }
    if (!m.contains("content")) return Rejection{400, "each message must have \"content\""};
    if (auto r = collect_blocks(m["content"], out)) return r;
  }
  if (doc.contains("system")) {
    if (!doc["system"].is_string() && !doc["system"].is_array()) {
      return Rejection{400, "\"system\" must be a string or an array of text blocks"};
    }
    // The digest depends on order. Reading the system text before the messages would change the
    // prefix keys and the reply length of the same request.
    if (auto r = collect_blocks(doc["system"], out)) return r;
  }
  return std::nullopt;
}

// Whether a message carries tool calls (an assistant's) or only tool results.
bool calls_tools(const Json& m) {
  // Recognises a call in three shapes: a Responses item, a chat message with "tool_calls", and a
  // Messages API content list with a tool_use block. The caller must pass an object, since value
  // throws on other types.
  if (text_of(m, "type") == "function_call") return true;
  if (text_of(m, "role") != "assistant") return false;
  if (m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) return true;
  const Json& content = m.value("content", Json());
  return content.is_array() && std::any_of(content.begin(), content.end(), [](const Json& b) {
           return b.is_object() && text_of(b, "type") == "tool_use";
         });
}
bool is_tool_result(const Json& m) {
  if (text_of(m, "role") == "tool" || text_of(m, "type") == "function_call_output") return true;
  const Json& content = m.value("content", Json());
  // all_of is true for an empty list, so the emptiness test is needed to keep an empty user
  // message from passing as a result. A message that mixes results with text is not a result
  // either, and so counts as a new user turn.
  return text_of(m, "role") == "user" && content.is_array() && !content.empty() &&
         std::all_of(content.begin(), content.end(), [](const Json& b) {
           return b.is_object() && text_of(b, "type") == "tool_result";
         });
}

// The tools the request offers and what it asks of them.
void read_tools(const Json& doc, const Json& conversation, CompletionRequest& r) {
  const Json& tools = doc.value("tools", Json());
  // Without a usable first tool, the request keeps its defaults and the tool choice is not read.
  if (!tools.is_array() || tools.empty() || !tools[0].is_object()) return;
  r.tools = true;
  const Json& first = tools[0];
  const Json& function = first.value("function", Json::object());
  // Chat nests the name under "function", while the other two APIs put it on the tool itself,
  // hence the second lookup when the first finds nothing.
  r.tool_name = function.is_object() ? text_of(function, "name") : "";
  if (r.tool_name.empty()) r.tool_name = text_of(first, "name");
  const Json& choice = doc.value("tool_choice", Json());
  // A choice may be a string, or an object whose "type" says the same. When it is absent, the null
  // default ends as "auto", which matches neither branch below and leaves the request's default in
  // place.
  const std::string kind = choice.is_string() ? choice.get<std::string>()
                           : choice.is_object() ? text_of(choice, "type") : "auto";
  if (kind == "none") r.tool_choice = ToolChoice::None;
  else if (kind == "required" || kind == "any" || kind == "tool" || kind == "function") r.tool_choice = ToolChoice::Required;
  // A plain string input has no earlier turns, so no rounds are counted.
  if (!conversation.is_array()) return;
  // Walks back from the newest entry to the last real user turn and counts the calls made since.
  // For user, call, result, call, result this gives 2. Results and assistant text are stepped over
  // without ending the walk.
  for (auto m = conversation.rbegin(); m != conversation.rend(); ++m) {
    if (!m->is_object()) continue;
    if (calls_tools(*m)) ++r.tool_rounds;
    else if (!is_tool_result(*m) && text_of(*m, "role") == "user") break;
  }
}

// "input" of /v1/responses: a string, or an array of messages whose content is a string or
// an array of parts.
// The text and parts of each item of a message list ("messages", or the Responses API's
// "input"): `part` reads one part of an array content; `item` and `container` name them in
// the refusals.
using PartReader = std::optional<Rejection> (*)(const Json&, Collected&);
// Shared by chat and the Responses API, which differ only in the part reader and the wording of
// the refusals.
std::optional<Rejection> collect_contents(const Json& items, Collected& out, PartReader part,
                                          const std::string& item, const std::string& container) {
  for (const auto& m : items) {
    // Must come before the content check, because function call items carry no content.
    if (m.is_object() && collect_tool_item(m, out)) continue;
    if (!m.is_object() || !m.contains("content")) {
      return Rejection{400, "each " + item + " must be an object with \"content\""};
    }
    const Json& content = m["content"];
    // Null is accepted only beside "tool_calls", whose arguments collect_tool_item has already
    // added.
    if (content.is_null() && m.contains("tool_calls")) continue;  // an assistant's calls alone
    if (content.is_string()) {
      out.text.add(content.get_ref<const std::string&>());
    } else if (content.is_array()) {
      for (const auto& p : content) {
        if (auto r = part(p, out)) return r;
      }
    } else {
      return Rejection{400, container + " \"content\" must be a string or an array of parts"};
    }
  }
  return std::nullopt;
}

std::optional<Rejection> collect_input(const Json& input, Collected& out) {
  if (input.is_string()) {
    out.text.add(input.get_ref<const std::string&>());
    return std::nullopt;
  }
  if (!input.is_array() || input.empty()) {
    return Rejection{400, "\"input\" must be a string or a non-empty array"};
  }
  return collect_contents(input, out, collect_input_part, "input item", "input");
}

std::optional<Rejection> collect_messages(const Json& messages, Collected& out) {
  if (!messages.is_array() || messages.empty()) {
    return Rejection{400, "\"messages\" must be a non-empty array"};
  }
  return collect_contents(messages, out, collect_part, "message", "message");
}

// Reads an optional non-negative integer member; false when present but not one.
bool read_count(const Json& body, const char* key, std::uint32_t& out) {
  // An absent or null member leaves out as it was, so the request's default, or a value read
  // earlier, survives.
  if (!body.contains(key) || body[key].is_null()) return true;
  const Json& v = body[key];
  // Refuses -1, 1.5 and text by type, and 4294967296 by range, so the narrowing below is exact.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = v.get<std::uint32_t>();
  return true;
}

// Fills the limits and flags and checks them against each other. A chat body may give both names
// for the limit; "max_completion_tokens" is read second and wins.
std::optional<Rejection> read_options(const Json& body, CompletionRequest& r) {
  if (r.endpoint == Endpoint::Messages && !body.contains("max_tokens")) {
    return Rejection{400, "\"max_tokens\" is required"};
  }
  if (r.endpoint == Endpoint::Responses) {
    if (!read_count(body, "max_output_tokens", r.max_tokens) || r.max_tokens == 0) {
      return Rejection{400, "\"max_output_tokens\" must be a positive integer"};
    }
  } else if (!read_count(body, "max_tokens", r.max_tokens) ||
      (r.endpoint == Endpoint::Chat && !read_count(body, "max_completion_tokens", r.max_tokens))) {
    return Rejection{400, "\"max_tokens\" must be a non-negative integer"};
  }
  if (!read_count(body, "min_tokens", r.min_tokens)) {
    return Rejection{400, "\"min_tokens\" must be a non-negative integer"};
  }
  if (r.max_tokens == 0) return Rejection{400, "\"max_tokens\" must be at least 1"};
  // Together with the zero check above, this gives planned_tokens the ordered bounds that its
  // clamp needs.
  if (r.min_tokens > r.max_tokens) {
    return Rejection{400, "\"min_tokens\" must not exceed \"max_tokens\""};
  }
  r.ignore_eos = body.value("ignore_eos", false) == true;
  r.stream = body.value("stream", false) == true;
  if (body.contains("stream_options") && body["stream_options"].is_object()) {
    r.include_usage = body["stream_options"].value("include_usage", false) == true;
  }
  if (body.contains("model") && body["model"].is_string()) r.model = body["model"].get<std::string>();
  return std::nullopt;
}

bool decode_base64(std::string_view text, std::vector<unsigned char>& out) {
  // EVP_DecodeBlock works on groups of four characters, and the last two are read below, so an
  // empty or uneven text has to be refused first.
  if (text.empty() || text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "TQ==" it returns 3; two padding
  // signs are taken off, which leaves the 1 real byte.
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

// Reads a big-endian number, the byte order of PNG. The caller must make sure that four bytes are
// there.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::string_view endpoint_path(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Chat: return "/v1/chat/completions";
    case Endpoint::Responses: return "/v1/responses";
    case Endpoint::Messages: return "/v1/messages";
    // Leaves the switch for the final return, so that the function has a result on every path.
    case Endpoint::Completions: break;
  }
  return "/v1/completions";
}

std::uint32_t planned_tokens(const CompletionRequest& r) {
  // With end-of-sequence ignored, the reply runs to the full limit, and neither min_tokens nor the
  // natural length matters.
  if (r.ignore_eos) return r.max_tokens;
  // A natural length of 200 with a maximum of 50 gives 50; a length of 20 with a minimum of 30 and
  // a maximum of 100 gives 30. The floor of 1 means that a reply has at least one token. clamp
  // requires low <= high, which read_options has ensured.
  return std::clamp(r.natural_length, std::max<std::uint32_t>(r.min_tokens, 1), r.max_tokens);
}

// Reports a failure through info.error, and callers must test that before using the size, since a
// refused image may still have its dimensions filled in. Only the signature and the start of the
// header are examined, not the pixel data.
ImageInfo inspect_image_url(std::string_view url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  ImageInfo info;
  // Tested apart from the full prefix so that a web address and a wrong image type get different
  // messages. substr shortens itself for a shorter URL, so no length check is needed.
  if (url.substr(0, 5) != "data:") {
    info.error = "only data URLs are supported";
    return info;
  }
  if (url.substr(0, prefix.size()) != prefix) {
    info.error = "the data URL must be of type image/png with base64 encoding";
    return info;
  }
  std::vector<unsigned char> bytes;
  if (!decode_base64(url.substr(prefix.size()), bytes)) {
    info.error = "the data URL is not valid base64";
    return info;
  }
  static constexpr std::array<unsigned char, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), signature.data(), 8) != 0) {
    info.error = "the data is not a PNG image (bad signature)";
    return info;
  }
  // 24 bytes cover the signature (8), the chunk length (4), the chunk type (4), the width (4) and
  // the height (4). An IHDR chunk holds 13 bytes and has to come first.
  if (bytes.size() < 24 || be32(bytes.data() + 8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    info.error = "the PNG image has no IHDR header";
    return info;
  }
  info.width = be32(bytes.data() + 16);
  info.height = be32(bytes.data() + 20);
  // PNG limits each side to 2^31 - 1, and zero is not a valid size.
  if (info.width == 0 || info.height == 0 || info.width > 0x7FFFFFFFu || info.height > 0x7FFFFFFFu) {
    info.error = "the PNG image has invalid dimensions " + std::to_string(info.width) + "x" +
                 std::to_string(info.height);
  }
  return info;
}

std::variant<CompletionRequest, Rejection> parse_completion(Endpoint endpoint, std::string_view body,
                                                            std::uint32_t max_model_len) {
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value and
  // is answered with a 400.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Rejection{400, "the request body is not a JSON object"};
  }
  CompletionRequest r;
  r.endpoint = endpoint;
  // Options are read before the prompt because the length check needs max_tokens. A request wrong
  // in both is refused for its options.
  if (auto rej = read_options(doc, r)) return *rej;

  Collected c;
  const char* key = endpoint == Endpoint::Chat || endpoint == Endpoint::Messages ? "messages"
                    : endpoint == Endpoint::Responses                              ? "input"
                                                                                   : "prompt";
  if (!doc.contains(key)) return Rejection{400, std::string("missing \"") + key + "\""};
  auto rej = endpoint == Endpoint::Chat        ? collect_messages(doc[key], c)
             : endpoint == Endpoint::Responses ? collect_input(doc[key], c)
             : endpoint == Endpoint::Messages  ? collect_anthropic(doc, c)
                                               : collect_prompt(doc[key], c);
  if (rej) return *rej;
  // Plain completions have no tools, so a "tools" member in such a body has no effect.
  if (endpoint != Endpoint::Completions) read_tools(doc, doc[key], r);
  r.tool_call_ids = std::move(c.tool_call_ids);
  if (endpoint == Endpoint::Responses && doc.contains("instructions") && doc["instructions"].is_string()) {
    // Added after the input, so the instructions count towards the prompt size and the hash but
    // leave the keys of blocks already filled by the input unchanged.
    c.text.add(doc["instructions"].get_ref<const std::string&>());
  }

  // Text costs one token per 4 chars, rounded up: 10 chars give (10 + 3) / 4 = 3. Image tokens are
  // added whole.
  std::uint64_t prompt = (c.text.chars + 3) / 4 + c.image_tokens;
  // An empty prompt still occupies one token.
  if (prompt == 0) prompt = 1;
  // The sum is formed in 64 bits, so a huge max_tokens cannot wrap round and slip under the limit.
  // Passing this test also means that the prompt fits the 32-bit member below.
  if (prompt + r.max_tokens > max_model_len) {
    return Rejection{400, "This model's maximum context length is " + std::to_string(max_model_len) +
                              " tokens. However, you requested " + std::to_string(prompt + r.max_tokens) +
                              " tokens (" + std::to_string(prompt) + " in the messages, " +
                              std::to_string(r.max_tokens) + " in the completion)."};
  }
  r.prompt_tokens = static_cast<std::uint32_t>(prompt);
  r.images = c.images;
  r.prefix_blocks = std::move(c.text.blocks);
  // Gives a length from 16 to 256 that depends only on the text, so repeating a request repeats
  // the length of its reply.
  r.natural_length = 16 + static_cast<std::uint32_t>(c.text.hash % 241);
  return r;
}

}  // namespace tavrin::sim_engine
