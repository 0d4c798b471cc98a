#include "terminal/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::terminal {
namespace {

TEST(Progress, Durations) {
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"},       {59.9, "0:59"}, {61, "1:01"},           {3599, "59:59"},
      {3661, "1:01:01"}, {-5, "0:00"},   {std::nan(""), "0:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(Progress, RemainingTimeAtThePaceSoFar) {
  EXPECT_FALSE(remaining_seconds(0, 10, 5.0));
  EXPECT_DOUBLE_EQ(*remaining_seconds(5, 10, 10.0), 10.0);
  EXPECT_DOUBLE_EQ(*remaining_seconds(30, 120, 15.0), 45.0);
  EXPECT_DOUBLE_EQ(*remaining_seconds(10, 10, 3.0), 0.0);
}

ProgressFigures running_point() {
  ProgressFigures f;
  f.phase = "ladder";
  f.in_point = true;
  f.concurrency = 64;
  f.finished = 240;
  f.total = 960;
  f.failed = 2;
  f.output_tokens = 300000;
  f.point_seconds = 30.0;
  f.run_seconds = 252.0;
  return f;
}

TEST(Progress, LineOfARunningPoint) {
  EXPECT_EQ(format_progress(running_point(), 200, false),
            "ladder  c=64  240/960 requests  2 failed  10000 tok/s  0:30  ~1:30 left  run 4:12");
}

// A rate point's figure is its bound on requests in flight (the safety limit when no cap was
// given), never shown as a concurrency.
TEST(Progress, RatePointShowsItsInFlightBound) {
  ProgressFigures f = running_point();
  f.phase = "rate";
  f.concurrency = 10000;
  EXPECT_EQ(format_progress(f, 43, false), "rate  in flight <= 10000  240/960 requests");
}

TEST(Progress, TrailingFieldsGiveWayToANarrowTerminal) {
  // Always narrower than the width, so the cursor never wraps to a line it cannot erase.
  EXPECT_EQ(format_progress(running_point(), 31, false), "ladder  c=64  240/960 requests");
  EXPECT_EQ(format_progress(running_point(), 30, false), "ladder  c=64");
}

TEST(Progress, BetweenPointsOnlyThePhaseAndTheRunTime) {
  ProgressFigures f;
  f.phase = "probe";
  f.run_seconds = 12.5;
  EXPECT_EQ(format_progress(f, 80, false), "probe  run 0:12");
  f.phase.clear();
  EXPECT_EQ(format_progress(f, 80, false), "starting  run 0:12");
}

TEST(Progress, ColourMarksThePhaseAndOnlyNonZeroFailures) {
  ProgressFigures f = running_point();
  const std::string coloured = format_progress(f, 200, true);
  EXPECT_EQ(coloured.rfind("\x1b[1mladder\x1b[0m  c=64", 0), 0u) << coloured;
  EXPECT_NE(coloured.find("\x1b[31m2 failed\x1b[0m"), std::string::npos) << coloured;
  f.failed = 0;
  EXPECT_NE(format_progress(f, 200, true).find("  0 failed  "), std::string::npos);
  // Escapes take no columns: the same fields fit as without colour.
  EXPECT_EQ(format_progress(running_point(), 31, true),
            "\x1b[1mladder\x1b[0m  c=64  240/960 requests");
}

}  // namespace
}  // namespace tavrin::terminal
