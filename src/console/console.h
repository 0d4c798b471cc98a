// Standard error as a person and a controlling program both read it. Every diagnostic line of
// the harness goes through here, whole, so that nothing else that is drawn on a terminal can
// split or garble it.
//
// On a terminal the harness may also keep one status line at the bottom of the screen. It is
// drawn only after show_status has been called, erased before any line is written and drawn
// again after it, all under one lock, so a diagnostic never lands in the middle of it. Without
// show_status, write_text writes exactly the given bytes and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::console {

// Writes one complete line (its text must end with a newline) to standard error in one write.
// Control characters before that newline are written escaped (see escape_controls), so text
// that came from the engine can neither start a line of its own nor drive the terminal. The key
// given to set_secret (see secret.h) is masked before and after the escaping.
void write_line(std::string_view line);

// Writes the harness's own text of one or more complete lines (ending with a newline) as it is,
// control characters included, in one write. Never for text that came from the engine.
void write_text(std::string_view text);

// `text` with every control character written as printable ASCII: LF, CR and TAB as "\n",
// "\r" and "\t"; the other C0 controls, DEL and the C1 controls (U+0080..U+009F) as "\x" and
// two lowercase hex digits of the code point; bytes that are not valid UTF-8 likewise as "\x"
// and the byte. Everything else, backslashes included, is kept as it is. The result holds no
// control character, and escaping it again changes nothing.
std::string escape_controls(std::string_view text);

// Replaces the status line by `text` and draws it. `text` is one line without newline, no wider
// on screen than the terminal: a line that wrapped could not be erased. Only for a standard error
// that is a terminal (see stderr_is_terminal). A no-op once end_status has been called.
void show_status(std::string_view text);

// Erases the status line from the screen; the next show_status draws it again.
void hide_status();

// Erases the status line for good: later show_status calls draw nothing.
void end_status();

// True when standard error is a terminal that understands cursor controls (TERM is not
// "dumb"): the condition for drawing a status line at all.
bool stderr_is_terminal();

// True when the terminal may also be given colours: stderr_is_terminal and NO_COLOR is unset or
// empty.
bool colour_allowed();

// Columns of the terminal on standard error; 80 when it cannot be read.
unsigned terminal_width();

}  // namespace tavrin::console
