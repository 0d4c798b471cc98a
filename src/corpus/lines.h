// The line format of a corpus file: JSON Lines, one object per non-blank line with a
// "prompt" string and, for the vision profile, a one-element "images" declaration.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "suite/v2/suite.h"

namespace tavrin::corpus {

// What the loader reads from one line. Views stay valid until the next parse. A key given
// more than once counts with its last value, as in the general JSON reader's objects, whichever
// reader decided the line.
struct LineFields {
  // The "prompt" string as decoded; empty when absent, not a string, or empty.
  std::string_view prompt;
  // "images" is an array with exactly one element.
  bool declares_images = false;
  // That element's "count", "width" and "height", when all three are non-negative integers
  // that fit in 32 bits; none otherwise (including a missing key or a float such as 1.0).
  std::optional<suite::v2::ImageSpec> declared;
};

// Why a line is not one JSON value, and where inside that line.
struct LineError {
  std::size_t column = 0;  // 1-based byte column within the given line; 0 when not known
  std::string message;     // the JSON reader's description, without any position
};

// Parses single lines into LineFields; reuses its buffers from line to line.
class LineParser {
 public:
  // `line` must be followed in memory by at least simdjson::SIMDJSON_PADDING readable bytes
  // (any line inside a simdjson::padded_string is). On failure returns false and sets `error`.
  bool parse(std::string_view line, LineFields& out, LineError& error);

 private:
  simdjson::dom::parser fast_;
  nlohmann::json slow_;  // holds the line when the fast reader declined it
};

}  // namespace tavrin::corpus
