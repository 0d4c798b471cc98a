// The prompt file: JSON Lines, one request per line, {"prompt": ...} or {"messages": [...]},
// with an optional "max_tokens" and, beside a prompt, an optional "images" declaration.

#include <simdjson.h>

#include "jsonval/jsonval.h"
#include "workload/readers.h"

namespace tavrin::workload {

namespace {

constexpr std::uint32_t kMaxImages = 16;
constexpr std::uint32_t kMaxImageSide = 4096;

using simdjson::dom::element;
using Problem = std::optional<std::string>;

// Checks only what a message must have; other members pass unexamined and stay in the stored
// messages. `k` numbers messages from 1 for the error text.
Problem check_messages(element messages) {
  simdjson::dom::array list;
  // simdjson's get returns an error code, so a true value means failure, and `list` is read only
  // when it was filled.
  if (messages.get_array().get(list) || list.size() == 0) {
    return "\"messages\" must be a non-empty array";
  }
  std::size_t k = 0;
  for (element m : list) {
    ++k;
    std::string_view role;
    if (!m.is_object() || m["role"].get_string().get(role) || role.empty()) {
      return "message " + std::to_string(k) + " needs a \"role\" string";
    }
    const auto content = m["content"];
    // A missing "content" shows up as an error, and a null one is refused as neither string nor
    // array.
    if (content.error() || !(content.is_string() || content.is_array())) {
      return "message " + std::to_string(k) + " needs a \"content\" string or array of parts";
    }
  }
  return std::nullopt;
}

// "images": [{"count": C, "width": W, "height": H}], each a whole number in range.
Problem read_images(element images, std::optional<suite::v2::ImageSpec>& out) {
  simdjson::dom::array list;
  simdjson::dom::object decl;
  if (images.get_array().get(list) || list.size() != 1 || list.at(0).get_object().get(decl)) {
    return "\"images\" must be an array of one {\"count\", \"width\", \"height\"} object";
  }
  std::uint32_t v[3] = {0, 0, 0};
  const char* keys[3] = {"count", "width", "height"};
  const std::uint32_t tops[3] = {kMaxImages, kMaxImageSide, kMaxImageSide};
  for (int i = 0; i < 3; ++i) {
    std::uint64_t n = 0;
    // get_uint64 refuses negative numbers and fractions. The range is checked on 64 bits before
    // the cast below, so 4294967297 is refused instead of wrapping to 1.
    if (decl[keys[i]].get_uint64().get(n) || n < 1 || n > tops[i]) {
      return std::string("\"images\" \"") + keys[i] + "\" must be a whole number from 1 to " +
             std::to_string(tops[i]);
    }
    v[i] = static_cast<std::uint32_t>(n);
  }
  // `out` is written only once all three numbers have passed.
  out = suite::v2::ImageSpec{v[0], v[1], v[2]};
  return std::nullopt;
}

// Checks one line's object and, when `out` is given, builds its entry.
Problem read_line(element root, Entry* out) {
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return std::string("a line must be a JSON object");
  const auto prompt = obj["prompt"];
  const auto messages = obj["messages"];
  // Presence means the key exists, whatever its value: a null "prompt" beside "messages" is
  // refused as having both, and alone it fails the string check.
  const bool has_prompt = !prompt.error();
  const bool has_messages = !messages.error();
  if (has_prompt && has_messages) {
    return std::string("a line has both \"prompt\" and \"messages\": give one of them");
  }
  if (!has_prompt && !has_messages) {
    return std::string("a line needs either \"prompt\" or \"messages\"");
  }
  // Stays 0 when the line gives no limit, which no valid "max_tokens" can be.
  std::uint32_t max_tokens = 0;
  if (Problem p = max_tokens_field(obj, max_tokens)) return p;
  std::optional<suite::v2::ImageSpec> images;
  // A null "images" is treated like an absent one.
  if (const auto decl = obj["images"]; !decl.error() && !decl.is_null()) {
    if (has_messages) return std::string("\"images\" go with a \"prompt\", not with \"messages\"");
    if (Problem p = read_images(decl.value_unsafe(), images)) return p;
  }
  std::string_view text;
  if (has_prompt && (prompt.get_string().get(text) || text.empty())) {
    return std::string("\"prompt\" must be a non-empty string");
  }
  if (has_messages) {
    if (Problem p = check_messages(messages.value_unsafe())) return p;
  }
  // Every check comes before this point, so a call without `out` gives the same verdict as one
  // that builds the entry.
  if (out == nullptr) return std::nullopt;
  Entry& e = *out;
  e.images = images;
  // A prompt with images is marked as chat too, though its text still goes into the turn.
  e.chat = has_messages || images.has_value();
  Turn turn;
  turn.max_tokens = max_tokens;
  if (has_prompt) {
    // The view points into the parser's storage, which the next line's parse overwrites, so the
    // entry takes a copy.
    turn.text = std::string(text);
  } else {
    // Written out as text and parsed again, which gives the entry a tree of its own, independent
    // of the parser. The turn pushed below then has empty text and carries only the token limit.
    e.lead = jsonval::Json::parse(simdjson::minify(messages.value_unsafe()));
  }
  e.turns.push_back(std::move(turn));
  return std::nullopt;
}

}  // namespace

// An absent or null field is no problem and leaves `out` untouched, so the caller's starting value
// stands.
Problem max_tokens_field(simdjson::dom::object obj, std::uint32_t& out) {
  const auto v = obj["max_tokens"];
  if (v.error() || v.is_null()) return std::nullopt;
  std::uint64_t n = 0;
  if (v.get_uint64().get(n) || n < 1 || n > kMaxOutputTokens) {
    return "\"max_tokens\" must be a whole number from 1 to " + std::to_string(kMaxOutputTokens);
  }
  out = static_cast<std::uint32_t>(n);
  return std::nullopt;
}

namespace {

// Takes the events of a parse and keeps nothing but the first error: checking a text costs no
// tree, however deep it nests.
struct ErrorOnly : jsonval::Json::json_sax_t {
  std::string what;
  // Returning true tells the parser to go on; these handlers drop the value.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    what = e.what();
    // False ends the parse, so `what` keeps the first error.
    return false;
  }
};

}  // namespace

std::string json_problem(std::string_view text, simdjson::error_code error) {
  // Handled first because the second parse below does not share this depth limit and could accept
  // the text.
  if (error == simdjson::DEPTH_ERROR) {
    return "nested more than " + std::to_string(simdjson::DEFAULT_MAX_DEPTH) + " levels deep";
  }
  ErrorOnly sax;
  // If the second parser finds nothing wrong or gives no message, the fast reader's own error text
  // is used.
  if (jsonval::Json::sax_parse(text, &sax) || sax.what.empty()) {
    return "not valid JSON: " + std::string(simdjson::error_message(error));
  }
  std::string_view what = sax.what;
  // Drops the library's bracketed tag: "[json.exception.parse_error.101] parse error at" becomes
  // "parse error at". `what` is not empty here, so front() is valid.
  if (const auto close = what.find("] "); what.front() == '[' && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return "not valid JSON: " + std::string(what);
}

// Checks every line but builds entries only for the sampled ones, so memory is bounded by the pool
// and not by the file. One bad line fails the read even if it would not have been sampled.
Expected<ReadResult> read_jsonl(const Source& source) {
  const std::string& path = source.path;
  ReadResult out;
  Reservoir reservoir(POOL_SIZE, suite::v2::kSuiteSeed);
  std::vector<Entry> kept;
  simdjson::dom::parser parser;
  Status read = for_each_line(source, out.sha256, [&](std::string_view raw, std::uint64_t n) -> Status {
    const std::string_view line = jsonval::trim_unicode_space(raw);
    // Blank lines are not records, yet they still count in the line numbers of messages.
    if (line.empty()) return ok_status();
    element root;
    // The last argument lets simdjson copy the line into a padded buffer, since it may read past
    // the end of the text.
    if (const auto error = parser.parse(line.data(), line.size(), true).get(root)) {
      return at_line(path, n, json_problem(line, error));
    }
    if (Problem p = read_line(root, nullptr)) return at_line(path, n, *p);
    ++out.records;
    if (const auto slot = reservoir.offer()) {
      // While the pool fills, the slot is the next free index and the list grows; afterwards a
      // slot names an entry to replace.
      if (*slot == kept.size()) kept.emplace_back();
      // read_line appends to `turns`, so a reused slot must be emptied first or it would keep the
      // replaced record's turn.
      kept[*slot] = Entry{};
      read_line(root, &kept[*slot]);
    }
    return ok_status();
  });
  if (!read) return read.take_error();
  if (out.records == 0) return BenchError::workload("no requests in " + path);
  // Replacements leave the slots out of file order; the reservoir's record numbers restore it.
  out.entries = in_record_order(std::move(kept), reservoir);
  return out;
}

}  // namespace tavrin::workload
