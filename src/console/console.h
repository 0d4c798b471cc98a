// Standard error as a person and a controlling program both read it. Every diagnostic line of
// the harness goes through here, whole, so that nothing else that is drawn on a terminal can
// split or garble it.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::console {

// Writes one complete line (its text must end with a newline) to standard error in one write.
// Control characters before that newline are written escaped (see escape_controls), so text
// that came from the engine can neither start a line of its own nor drive the terminal.
void write_line(std::string_view line);

// `text` with every control character written as printable ASCII: LF, CR and TAB as "\n",
// "\r" and "\t"; the other C0 controls, DEL and the C1 controls (U+0080..U+009F) as "\x" and
// two lowercase hex digits of the code point; bytes that are not valid UTF-8 likewise as "\x"
// and the byte. Everything else, backslashes included, is kept as it is. The result holds no
// control character, and escaping it again changes nothing.
std::string escape_controls(std::string_view text);

}  // namespace tavrin::console
