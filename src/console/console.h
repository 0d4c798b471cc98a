// Standard error as a person and a controlling program both read it. Every diagnostic line of
// the harness goes through here, whole, so that nothing else that is drawn on a terminal can
// split or garble it.
#pragma once

#include <string_view>

namespace tavrin::console {

// Writes one complete line (its text must end with a newline) to standard error in one write.
void write_line(std::string_view line);

}  // namespace tavrin::console
