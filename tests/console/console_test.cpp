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
