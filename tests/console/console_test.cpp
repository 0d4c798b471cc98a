#include "console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/capture.h"

namespace {

namespace console = tavrin::console;

const std::string kErase = "\r\x1b[2K";

using tavrin::testing::captured_stderr;

// The whole life of the status line, in one process-wide sequence.
TEST(Console, StatusLineMakesWayForEveryLineAndEndsForGood) {
  // Before any status: exactly the bytes given.
  EXPECT_EQ(captured_stderr([] { console::write_line("[bench] one\n"); }), "[bench] one\n");

  // A line written under a status: erase, the line, the status again.
  EXPECT_EQ(captured_stderr([] {
              console::show_status("ladder  c=4");
              console::write_line("[bench] two\n");
            }),
            kErase + "ladder  c=4" + kErase + "[bench] two\nladder  c=4");

  // Hidden: lines go out bare until the status is shown again.
  EXPECT_EQ(captured_stderr([] {
              console::hide_status();
              console::write_line("[bench] three\n");
              console::show_status("ladder  c=8");
            }),
            kErase + "[bench] three\n" + kErase + "ladder  c=8");

  // Ended: erased once, never drawn again.
  EXPECT_EQ(captured_stderr([] {
              console::end_status();
              console::show_status("late");
              console::write_line("summary\n");
            }),
            kErase + "summary\n");
}

}  // namespace

namespace tavrin::console {
namespace {

TEST(EscapeControls, NoControlCharacterSurvives) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text and backslashes", R"(plain \n "text")", R"(plain \n "text")"},
      {"a forged second line", "boom\n[bench] forged", R"(boom\n[bench] forged)"},
      {"CR, TAB and CRLF", "a\rb\tc\r\n", R"(a\rb\tc\r\n)"},
      {"colour escape", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"NUL, BEL, DEL", std::string("a\0b\x07\x7f", 5), R"(a\x00b\x07\x7f)"},
      {"C1 controls: NEL and CSI", "x\xc2\x85y\xc2\x9b", R"(x\x85y\x9b)"},
      {"non-controls just past C1 kept", "\xc2\xa0\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80"},
      {"bytes that are not UTF-8", "a\x9b\xff\xc2", R"(a\x9b\xff\xc2)"},
      {"overlong and surrogate forms", "\xc0\x8a\xed\xa0\x80", R"(\xc0\x8a\xed\xa0\x80)"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = escape_controls(c.in);
    EXPECT_EQ(escaped, c.out);
    EXPECT_EQ(escape_controls(escaped), escaped);
    for (const char ch : escaped) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_FALSE(b < 0x20 || b == 0x7f);
    }
  }
}

}  // namespace
}  // namespace tavrin::console
