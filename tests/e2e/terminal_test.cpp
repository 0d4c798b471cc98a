// What a person sees when standard error is a terminal: the status line while the run goes on
// and the summary at its end, drawn only where the terminal allows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// The data block of a report page.
json report_data(const std::filesystem::path& page) {
  std::ifstream in(page);
  std::stringstream text;
  text << in.rdbuf();
  const std::string html = text.str();
  const std::string open = "id=\"report-data\">";
  const auto from = html.find(open);
  if (from == std::string::npos) return nullptr;
  const auto to = html.find("</script>", from);
  return json::parse(html.substr(from + open.size(), to - from - open.size()));
}

// `run` with standard output on a terminal keeps the JSON lines in a new run folder and shows
// the summary, whose rate row has its throughput, ITL and TPOT (and, for synthetic prompts,
// the engine's prompt tokens per second); the folder's report draws the client's queue of a rate
// point held by a cap of one request in flight. The form without `run` prints every line.
TEST(Terminal, RunOnATerminalKeepsItsLinesInARunFolder) {
  // About 8 decode steps of 10 ms per request, one at a time: 20 requests due within a second
  // take two or more, so that the schedule's requests queue in the client.
  SimEngine engine({"--base-step-ms", "10"});
  WorkDir dir;
  const std::vector<std::string> flags = {
      "--url", engine.base_url(), "--model", "sim-model", "--rate", "20", "--requests", "20",
      "--max-in-flight", "1", "--input-tokens", "64", "--output-tokens", "8"};
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), flags.begin(), flags.end());
  const std::map<std::string, std::string> env = {{"TERM", "xterm"}, {"NO_COLOR", "1"}};
  const auto run = run_bench_on_terminal(args, env, TerminalSetup{true, dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& screen = run.err;
  EXPECT_FALSE(has(screen, "{\"event\"")) << screen;
  // The folder is named when the run starts and again after the summary.
  const std::filesystem::path runs = dir.path() / "runs";
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(runs)) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u);
  const std::string name = "runs/" + made[0].filename().string();
  EXPECT_EQ(made[0].filename().string().size(), std::string("2026-07-11T093005Z").size());
  EXPECT_TRUE(has(screen, "[bench] standard output is a terminal: the JSON lines go to " + name +
                              "/run.jsonl"))
      << screen;
  const auto summary = screen.find("\r\nphase  conc/rate ");
  ASSERT_NE(summary, std::string::npos) << screen;
  const std::string tail = screen.substr(summary);
  for (const char* column : {"out tok/s", "prompt tok/s", "prompt+out tok/s", "ITL p50 ms",
                             "TPOT p99 ms", "offered req/s"}) {
    EXPECT_TRUE(has(tail, column)) << column << "\n" << tail;
  }
  const auto row = tail.find("\r\nrate ");
  ASSERT_NE(row, std::string::npos) << tail;
  EXPECT_TRUE(tail.substr(row, tail.find('\r', row + 2) - row).starts_with("\r\nrate     20.00/s  20"))
      << tail;
  EXPECT_TRUE(tail.ends_with("[bench] the run is saved in " + name + ": its JSON lines in " + name +
                             "/run.jsonl, its report in " + name + "/report.html\r\n"))
      << tail;

  // The lines are in the folder, the point line with the engine's prompt rates.
  const std::vector<json> lines = json_lines(made[0] / "run.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "result");
  const auto point = std::find_if(lines.begin(), lines.end(),
                                  [](const json& l) { return l.value("event", "") == "point"; });
  ASSERT_NE(point, lines.end());
  const json& summary_of = (*point)["summary"];
  ASSERT_TRUE(summary_of["prompt_throughput"].is_number()) << point->dump();
  EXPECT_GT(summary_of["prompt_output_throughput"].get<double>(),
            summary_of["prompt_throughput"].get<double>());

  // The timeline's queue: requests due and not sent, up to several at once with one in flight.
  const json data = report_data(made[0] / "report.html");
  ASSERT_TRUE(data.is_object());
  const json& seconds = data["runs"][0]["timeline"]["points"].back()["seconds"];
  double peak = 0, waited_s = 0;
  for (const json& second : seconds) {
    ASSERT_TRUE(second[8].is_number()) << second;
    peak = std::max(peak, second[8].get<double>());
    waited_s += second[8].get<double>();
  }
  EXPECT_GT(peak, 2.0) << seconds;
  // The queue over the point is the time its requests waited in the client: their send lags.
  double lags_s = 0;
  for (const json& r : json_lines(made[0] / "requests.jsonl")) {
    if (r.value("phase", "") == "rate") lags_s += r["send_lag_ms"].get<double>() / 1000.0;
  }
  EXPECT_NEAR(waited_s, lags_s, 0.01 + 0.01 * lags_s);

  // Without `run` the lines go to standard output, terminal or not, and no folder is made.
  WorkDir bare;
  const auto lines_out = run_bench_on_terminal(flags, env, TerminalSetup{true, bare.path()});
  ASSERT_EQ(lines_out.status, 0) << lines_out.err;
  EXPECT_TRUE(has(lines_out.err, "{\"event\":\"phase\"")) << lines_out.err;
  EXPECT_FALSE(std::filesystem::exists(bare.path() / "runs"));
}

}  // namespace
}  // namespace tavrin::e2e
