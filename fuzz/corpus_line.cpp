// The corpus line reader over any line the loader can hand it (valid UTF-8, trimmed, no LF),
// compared with the general JSON reader read the plain way: the same lines are accepted, and
// a key given twice counts with its last value, whichever of its two readers decided.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "corpus/lines.h"
#include "jsonval/jsonval.h"

namespace {

using tavrin::fuzz::check;
using tavrin::suite::v2::ImageSpec;
using Json = nlohmann::json;

std::optional<std::uint32_t> u32(const Json& decl, const char* key) {
  const auto v = decl.find(key);
  if (v == decl.end() || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  const auto n = v->get<std::int64_t>();
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// What the line holds, read from the general reader's value of it (later keys replace earlier).
void compare(const Json& value, const tavrin::corpus::LineFields& got) {
  std::string prompt;
  bool declares = false;
  std::optional<ImageSpec> declared;
  if (value.is_object()) {
    const auto p = value.find("prompt");
    if (p != value.end() && p->is_string()) prompt = p->get<std::string>();
    const auto images = value.find("images");
    if (images != value.end() && images->is_array() && images->size() == 1) {
      declares = true;
      const Json& decl = images->front();
      if (decl.is_object()) {
        const auto c = u32(decl, "count"), w = u32(decl, "width"), h = u32(decl, "height");
        if (c && w && h) declared = ImageSpec{*c, *w, *h};
      }
    }
  }
  check(got.prompt == prompt, "prompt differs from the general reader");
  check(got.declares_images == declares, "image declaration presence differs");
  check(got.declared == declared, "declared image values differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!simdjson::validate_utf8(input.data(), input.size())) return 0;
  const std::string_view line = tavrin::jsonval::trim_unicode_space(input);
  if (line.empty() || line.find('\n') != std::string_view::npos) return 0;

  static tavrin::corpus::LineParser parser;
  const simdjson::padded_string padded(line);
  tavrin::corpus::LineFields fields;
  tavrin::corpus::LineError error;
  const bool ok = parser.parse(std::string_view(padded.data(), line.size()), fields, error);

  Json value;
  bool general_ok = true;
  try {
    value = Json::parse(line);
  } catch (const Json::exception&) {
    general_ok = false;
  }
  // A raw NUL byte is refused even where the general reader would stop before it.
  if (line.find('\0') != std::string_view::npos) {
    check(!ok, "a line with a NUL byte was accepted");
    check(error.column >= 1 && error.column <= line.size(), "NUL error outside the line");
    return 0;
  }
  check(ok == general_ok, "accepts a different set of lines than the general reader");
  if (!ok) {
    check(!error.message.empty(), "an error without a message");
    check(error.column <= line.size() + 1, "an error column past the line");
    return 0;
  }
  compare(value, fields);
  return 0;
}
