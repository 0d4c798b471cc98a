#include "corpus/lines.h"

#include <limits>

namespace tavrin::corpus {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// A declaration number: a non-negative JSON integer within 32 bits.
std::optional<std::uint32_t> declared_u32(simdjson::dom::element e) {
  std::uint64_t v = 0;
  if (!e.is_int64() && !e.is_uint64()) return std::nullopt;
  if (e.get_uint64().get(v) != simdjson::SUCCESS || v > kMaxU32) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> declared_u32(const nlohmann::json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > kMaxU32) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = j.get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > kMaxU32) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

template <class Lookup>
std::optional<suite::v2::ImageSpec> declared_spec(Lookup&& lookup) {
  const auto count = lookup("count");
  const auto width = lookup("width");
  const auto height = lookup("height");
  if (!count || !width || !height) return std::nullopt;
  return suite::v2::ImageSpec{*count, *width, *height};
}

// The last member named `key`, as the general reader keeps it when a key repeats.
simdjson::simdjson_result<simdjson::dom::element> last_member(simdjson::dom::object obj,
                                                              std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (const simdjson::dom::key_value_pair field : obj) {
    if (field.key == key) found = field.value;
  }
  if (!found) return simdjson::NO_SUCH_FIELD;
  return simdjson::simdjson_result<simdjson::dom::element>(simdjson::dom::element(*found));
}

void fields_of(simdjson::dom::element root, LineFields& out) {
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return;
  std::string_view prompt;
  if (last_member(obj, "prompt").get_string().get(prompt) == simdjson::SUCCESS) out.prompt = prompt;
  simdjson::dom::array images;
  if (last_member(obj, "images").get_array().get(images) != simdjson::SUCCESS) return;
  if (images.size() != 1) return;
  out.declares_images = true;
  simdjson::dom::object decl;
  if (images.at(0).get_object().get(decl) != simdjson::SUCCESS) return;
  out.declared = declared_spec([&](const char* key) -> std::optional<std::uint32_t> {
    simdjson::dom::element v;
    if (last_member(decl, key).get(v) != simdjson::SUCCESS) return std::nullopt;
    return declared_u32(v);
  });
}

void fields_of(const nlohmann::json& root, LineFields& out) {
  if (!root.is_object()) return;
  if (auto p = root.find("prompt"); p != root.end() && p->is_string()) {
    out.prompt = p->get_ref<const std::string&>();
  }
  auto images = root.find("images");
  if (images == root.end() || !images->is_array() || images->size() != 1) return;
  out.declares_images = true;
  const nlohmann::json& decl = images->front();
  if (!decl.is_object()) return;
  out.declared = declared_spec([&](const char* key) -> std::optional<std::uint32_t> {
    auto v = decl.find(key);
    if (v == decl.end()) return std::nullopt;
    return declared_u32(*v);
  });
}

// nlohmann's message split into the column it names and the text after the position:
// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..." gives
// column 5 and "syntax error ...". The reader sees one line, so its own line is always 1.
LineError reader_error(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos)
      what.remove_prefix(close + 2);
  }
  LineError out;
  const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
  const std::size_t colon = what.find(": ");
  if (parse && what.starts_with("parse error") && colon != std::string_view::npos) {
    out.column = parse->byte;
    what.remove_prefix(colon + 2);
  }
  out.message = std::string(what);
  return out;
}

}  // namespace

bool LineParser::parse(std::string_view line, LineFields& out, LineError& error) {
  out = LineFields{};
  // A raw NUL byte is never valid JSON, but both readers may take it for the end of the text
  // and accept what comes before it.
  if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
    error = LineError{nul + 1, "unexpected NUL byte"};
    return false;
  }
  simdjson::dom::element root;
  if (fast_.parse(line.data(), line.size(), false).get(root) == simdjson::SUCCESS) {
    fields_of(root, out);
    return true;
  }
  // The fast reader refuses some valid texts (integers beyond 64 bits, very deep nesting)
  // and gives no position; the general reader decides and explains.
  try {
    slow_ = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    error = reader_error(e);
    return false;
  }
  fields_of(slow_, out);
  return true;
}

}  // namespace tavrin::corpus
