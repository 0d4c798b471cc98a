// What the two saved-run targets share: their input cut into the texts of one saved run, and a
// count of the places a text holds another.
#pragma once

#include <cstddef>
#include <string_view>

#include "report/run_data.h"

namespace tavrin::fuzz {

namespace report = tavrin::report;

// The four texts of a saved run, separated by NULs in the fuzzer's input: the run file, the meta
// file, the requests file, the engine metrics.
inline report::RunTexts split_texts(std::string_view input) {
  report::RunTexts texts;
  const std::size_t first = input.find('\0');
  texts.lines = input.substr(0, first);
  if (first == std::string_view::npos) return texts;
  const std::string_view rest = input.substr(first + 1);
  const std::size_t second = rest.find('\0');
  texts.meta = rest.substr(0, second);
  if (second == std::string_view::npos) return texts;
  const std::string_view tail = rest.substr(second + 1);
  const std::size_t third = tail.find('\0');
  texts.requests = tail.substr(0, third);
  if (third != std::string_view::npos) texts.engine_metrics = tail.substr(third + 1);
  return texts;
}


// How many times `what` stands in `text` (overlaps counted).
inline std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace tavrin::fuzz
