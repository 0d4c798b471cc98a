#include "corpus/lines.h"

#include <limits>

namespace tavrin::corpus {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Length of the Unicode white-space character that `s` starts with, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  const unsigned char c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                           // U+2000..200A, 2028/9, 202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that `s` ends with, or 0. In valid UTF-8 the lead
// bytes checked here cannot be continuation bytes, so a match is a whole character.
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && leading_space_len(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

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

void fields_of(simdjson::dom::element root, LineFields& out) {
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return;
  std::string_view prompt;
  if (obj.at_key("prompt").get_string().get(prompt) == simdjson::SUCCESS) out.prompt = prompt;
  simdjson::dom::array images;
  if (obj.at_key("images").get_array().get(images) != simdjson::SUCCESS) return;
  if (images.size() != 1) return;
  out.declares_images = true;
  simdjson::dom::object decl;
  if (images.at(0).get_object().get(decl) != simdjson::SUCCESS) return;
  out.declared = declared_spec([&](const char* key) -> std::optional<std::uint32_t> {
    simdjson::dom::element v;
    if (decl.at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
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

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string reader_message(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos)
      what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

bool LineParser::parse(std::string_view line, LineFields& out, std::string& error) {
  out = LineFields{};
  // A raw NUL byte is never valid JSON, but both readers may take it for the end of the text
  // and accept what comes before it.
  if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
    error = "parse error at line 1, column " + std::to_string(nul + 1) + ": unexpected NUL byte";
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
    error = reader_message(e);
    return false;
  }
  fields_of(slow_, out);
  return true;
}

}  // namespace tavrin::corpus
