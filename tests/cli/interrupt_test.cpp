// The stop signals: a signal ignored at start stays ignored, and a stop action that is held up
// does not keep a signal from ending the process.
#include "main/interrupt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalsDeathTest, SignalIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        route_stop_signals();
        set_stop_action([] { std::_Exit(3); });
        ::kill(::getpid(), SIGHUP);
        ::usleep(300'000);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// As when the action waits for a standard output that nobody reads.
TEST(StopSignalsDeathTest, HeldUpStopActionDoesNotKeepTheProcessAlive) {
  EXPECT_EXIT(
      {
        route_stop_signals(200ms);
        set_stop_action([] {
          for (;;) ::pause();
        });
        ::kill(::getpid(), SIGTERM);
        ::sleep(10);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tavrin
