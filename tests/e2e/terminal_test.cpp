// What a person sees when standard error is a terminal: the status line while the run goes on
// and the summary at its end, drawn only where the terminal allows it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

const std::string kErase = "\r\x1b[2K";
const std::string kNvmlLine =
    "[bench] NVML unavailable \u2014 power/throttle/VRAM columns will be null\r\n";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// `screen` without the notices that tell how busy the machine was, each a whole line, and how
// many of them said `said`. A read of /metrics that misses its bound says so once, and events
// that a late read finds together are said to arrive in bursts: what the terminal draws around
// such lines is judged, not whether the machine was loaded.
std::size_t drop_load_notices(std::string& screen, const std::string& said) {
  std::size_t dropped = 0;
  for (const std::string& notice : {std::string("[bench] engine metrics: "),
                                    std::string(": events arrived in bursts: ")}) {
    for (auto at = screen.find(notice); at != std::string::npos; at = screen.find(notice, at)) {
      const auto start = screen.rfind("[bench] ", at);
      const auto end = screen.find("\r\n", at);
      EXPECT_TRUE(start != std::string::npos && end != std::string::npos)
          << "a notice that is not a whole line: " << screen;
      if (start == std::string::npos || end == std::string::npos) return dropped;
      dropped += notice == said;
      screen.erase(start, end + 2 - start);
      at = start;
    }
  }
  return dropped;
}

TEST(Terminal, ProgressAndSummaryWhereTheTerminalAllowsThem) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool drawn;           // status line and summary
    bool colour;          // bold phase names
    bool silent_metrics;  // the engine's /metrics never answers: every read misses its bound
  };
  const Case cases[] = {
      {"colour terminal", {{"TERM", "xterm"}}, true, true, false},
      {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, true, false, false},
      {"dumb terminal", {{"TERM", "dumb"}}, false, false, false},
      {"dumb terminal, metrics read past its bound", {{"TERM", "dumb"}}, false, false, true},
  };
  const std::vector<std::string> engine_args = {"--time-scale", "0.02", "--tokens-per-event", "8"};
  SimEngine engine(engine_args);
  std::vector<std::string> silent_args = engine_args;
  silent_args.insert(silent_args.end(), {"--silent", "metrics"});
  SimEngine silent(silent_args);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEngine& e = c.silent_metrics ? silent : engine;
    e.reset();
    WorkDir dir;
    const auto run = run_bench_on_terminal(
        bench_args(dir, make_job(e.base_url(), "balanced", "throughput", 2)), c.env);
    ASSERT_EQ(run.status, 0) << run.err;
    // Standard output is untouched by what the terminal shows.
    EXPECT_EQ(line_kinds(run.lines),
              (std::vector<std::string>{"phase warmup", "phase probe", "phase ladder",
                                        "point ladder 1", "point ladder 2", "result ok"}));
    std::string screen = run.err;
    const std::size_t unread = drop_load_notices(screen, "[bench] engine metrics: ");
    if (c.silent_metrics) {
      EXPECT_EQ(unread, 1u) << run.err;
    }
    // Diagnostic lines stay whole whatever is drawn around them.
    EXPECT_TRUE(has(screen, kNvmlLine)) << screen;
    EXPECT_EQ(has(screen, "\x1b[1m"), c.colour) << screen;
    if (!c.drawn) {
      EXPECT_EQ(screen, kNvmlLine);
      continue;
    }
    EXPECT_TRUE(has(screen, kErase + "\x1b[1mladder\x1b[0m  c=2  ") ||
                has(screen, kErase + "ladder  c=2  "))
        << screen;
    EXPECT_TRUE(has(screen, " requests  ")) << screen;
    // The status line is erased for good before the summary, which ends the output.
    const auto summary = screen.find("\r\nphase   conc ");
    ASSERT_NE(summary, std::string::npos) << screen;
    EXPECT_LT(screen.rfind(kErase), summary);
    const std::string tail = screen.substr(summary);
    EXPECT_TRUE(has(tail, "\r\nladder     1 ")) << tail;
    EXPECT_TRUE(has(tail, "\r\nladder     2 ")) << tail;
    EXPECT_TRUE(has(tail,
                    "\r\nHeadline (objective throughput): output throughput at the "
                    "fastest point: "))
        << tail;
    EXPECT_TRUE(tail.ends_with("Environment warnings: none\r\nStatus: ok\r\n")) << tail;
  }
}

}  // namespace
}  // namespace tavrin::e2e
