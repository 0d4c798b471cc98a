#include "console/console.h"

#include <cstdio>

namespace tavrin::console {

void write_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tavrin::console
