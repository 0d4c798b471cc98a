// The plain-text tables of the summary: their columns, their cells and their layout (the
// module's own; the summary's tables and the engine table share them).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::terminal {

struct Column {
  const char* title;
  bool left;  // aligned left (text) rather than right (numbers)
};

// `value` with `decimals` decimals; "-" when absent.
std::string fixed(std::optional<double> value, int decimals);

// A header, a rule and one line per body row (with its note after it, if any), each column as
// wide as its widest cell.
std::string layout(std::span<const Column> columns,
                   const std::vector<std::vector<std::string>>& body,
                   const std::vector<std::string>& notes);

}  // namespace tavrin::terminal
