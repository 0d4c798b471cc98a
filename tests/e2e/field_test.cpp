// Whole runs as users start them outside a test bench: under `nohup` or as a background job,
// stopped while the GPU library loads, against an engine that hangs mid-run, behind a proxy that
// answers errors of its own, with a key an engine echoes back, and with a model the engine does
// not list.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using testing::SimEngine;

// Short points: delays scaled down to a fiftieth, eight tokens per event.
const std::vector<std::string> kQuickEngine = {"--time-scale", "0.02", "--tokens-per-event", "8"};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> with_output_dir(std::vector<std::string> args, const fs::path& dir) {
  args.insert(args.end(), {"--output-dir", dir.string()});
  return args;
}

std::string saved_status(const fs::path& dir) {
  return json::parse(slurp(dir / "run-meta.json"))["status"].get<std::string>();
}

// A signal the run was started ignoring (SIGHUP under nohup; SIGINT for a background job of a
// non-interactive shell) stays ignored, even with an output folder to complete on a signal.
TEST(Field, SignalIgnoredAtStartStaysIgnored) {
  SimEngine engine(kQuickEngine);
  for (const int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    engine.reset();
    WorkDir dir;
    const fs::path out = dir.path() / "run";
    SpawnControl control;
    control.ignored_signals = {signal};
    control.signal = signal;
    control.signal_after_lines = 4;  // the first ladder point is in; the next one runs
    const auto run = run_bench_controlled(
        with_output_dir(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 4)),
                        out),
        {}, control);
    EXPECT_EQ(run.term_signal, 0) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const json result = result_line(run);
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(saved_status(out), "ok");
  }
}

// Loading the GPU library can take seconds; a signal meanwhile finds the stop action in place:
// the folder made before it is completed as "interrupted", never left "running".
TEST(Field, SignalWhileTheGpuLibraryLoadsCompletesTheFolder) {
  SimEngine engine(kQuickEngine);
  WorkDir dir;
  const std::string script =
      dir.write("nvml.json", R"({"init_delay_ms": 3000, "devices": [{"power_mw": 250000}]})");
  const fs::path out = dir.path() / "run";
  SpawnControl control;
  control.on_start = [&](pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(out / "run-meta.json") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGINT);
  };
  const auto run = run_bench_controlled(
      with_output_dir(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 1)),
                      out),
      {{"LD_LIBRARY_PATH", TAVRIN_FAKE_NVML_DIR}, {"TAVRIN_FAKE_NVML_SCRIPT", script}}, control);
  EXPECT_EQ(run.term_signal, SIGINT) << run.err;
  // The library was loading: nothing of the benchmark had started.
  EXPECT_EQ(run.err.find("NVML unavailable"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(saved_status(out), "interrupted");
  EXPECT_TRUE(fs::exists(out / "report.html"));
}

// An engine that accepts requests and stops answering mid-run: the point ends about one idle
// window after the silence began (the requests in flight end by their own windows, at most one
// more), with one line naming the cause, and the ladder ends as an engine failure. Without it,
// every remaining request would wait out the window: minutes even with this short one.
TEST(Field, EngineThatStopsAnsweringEndsTheRunWithinTwoWindows) {
  constexpr auto kIdle = std::chrono::milliseconds(1500);
  struct Case {
    unsigned max_parallel;
    unsigned answered;  // completion requests answered before the silence
    int status;
    std::string line;
  };
  // Warm-up 5 and probe 1, then 3 requests of the first point, or the whole first point (75
  // requests at concurrency 1) and 3 of the point at concurrency 4.
  const std::vector<Case> cases = {
      {1, 6 + 3, 1, "[bench] the engine stopped answering: 1 request had no response for 1.5 s\n"},
      {4, 6 + 75 + 3, 0,
       "[bench] the engine stopped answering: 4 requests had no response for 1.5 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_parallel);
    SimEngine engine({"--no-delay", "--silent-after", std::to_string(c.answered)});
    WorkDir dir;
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_bench(
        bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", c.max_parallel)),
        {{"TAVRIN_IDLE_MS", std::to_string(kIdle.count())}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2 * kIdle + std::chrono::seconds(8)) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(count(run.err, c.line), 1u) << run.err;
    const auto points = point_lines(run);
    ASSERT_EQ(points.size(), c.max_parallel == 1 ? 1u : 2u) << run.out;
    const json& last = points.back()["summary"];
    EXPECT_EQ(last["completed"], 3.0) << last.dump();
    if (c.status == 1) {
      EXPECT_NE(run.err.find("the engine stopped answering during the first ladder point"),
                std::string::npos)
          << run.err;
    } else {
      const json result = result_line(run);
      ASSERT_FALSE(result.is_null());
      EXPECT_EQ(result["metrics"]["truncated"], "engine_failed");
      EXPECT_EQ(result["metrics"]["failed_points"].size(), 1u);
    }
  }
}

// Behind a proxy, errors come with statuses and bodies of their own: each distinct status is
// named once, with the first line of its text (an HTML page gives its title), escaped.
TEST(Field, EachHttpStatusIsNamedOnce) {
  SimEngine engine({"--no-delay"});
  const std::string nginx_page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  json faults = json::array();
  for (int i = 0; i < 6; ++i) faults.push_back(json::object());  // warm-up and probe
  for (int i = 0; i < 3; ++i) faults.push_back({{"status", 502}, {"body", nginx_page}});
  for (int i = 0; i < 2; ++i) {
    faults.push_back({{"status", 503}, {"body", "\n  {\"error\":\"overloaded \x1b[31m\"}\nmore"}});
  }
  engine.push_faults(faults);
  WorkDir dir;
  const auto run = run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 1)));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(point_lines(run).at(0)["summary"]["http_status_counts"], json({{"502", 3}, {"503", 2}}));
  EXPECT_EQ(count(run.err, "[bench] the engine answered HTTP 502: 502 Bad Gateway\n"), 1u)
      << run.err;
  EXPECT_EQ(count(run.err, "[bench] the engine answered HTTP 503: {\"error\":\"overloaded "
                           "\\x1b[31m\"}\n"),
            1u)
      << run.err;
  EXPECT_EQ(count(run.err, "[bench] the engine answered HTTP "), 2u) << run.err;
}

// Every file of an output folder, read whole.
std::string folder_text(const fs::path& dir) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) text += slurp(entry.path());
  }
  return text;
}

// An engine that echoes the key in an error body long enough to be cut: wherever the key falls
// across the cut, no piece of it of 8 characters is shown or saved.
TEST(Field, KeyAcrossTheCutOfAnErrorBodyNeverLeaks) {
  const std::string key = "sk-Qv7Lm2Xr9TzK4pWb8NcY3hJd6Gf1Es5AuR0oVi";
  constexpr std::size_t kCut = 4096;
  SimEngine engine({"--no-delay", "--api-key", key});
  // How many of the key's characters fall before the cut.
  for (const std::size_t before : {std::size_t{1}, std::size_t{7}, std::size_t{8},
                                   key.size() / 2, key.size() - 1, key.size()}) {
    SCOPED_TRACE(before);
    engine.reset();
    json faults = json::array();
    for (int i = 0; i < 5; ++i) faults.push_back(json::object());  // warm-up
    const std::string body = std::string(kCut - before, 'x') + key + " was refused\n";
    faults.push_back({{"status", 500}, {"body", body}});  // the probe
    engine.push_faults(faults);
    WorkDir dir;
    const fs::path out = dir.path() / "run";
    const auto run = run_bench(
        with_output_dir(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 1)),
                        out),
        {{"OPENAI_API_KEY", key}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("probe request failed with HTTP 500"), std::string::npos) << run.err;
    const std::string saved = folder_text(out);
    for (std::size_t at = 0; at + 8 <= key.size(); ++at) {
      const std::string piece = key.substr(at, 8);
      EXPECT_EQ(run.out.find(piece), std::string::npos) << piece;
      EXPECT_EQ(run.err.find(piece), std::string::npos) << piece << "\n" << run.err.substr(0, 300);
      EXPECT_EQ(saved.find(piece), std::string::npos) << piece;
    }
  }
}

// Gateways see who calls them; a model the engine does not list is worth a warning, not a
// failure (a server that ignores the name answers as if it were right).
TEST(Field, UserAgentAndUnlistedModel) {
  SimEngine engine(kQuickEngine);
  WorkDir dir;
  json job = make_job(engine.base_url(), "balanced", "throughput", 1);
  job["model"] = "other-model";
  const auto run = run_bench(bench_args(dir, job));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count(run.err, "[bench] the engine does not list the model \"other-model\" (it lists "
                           "\"sim-model\"); an engine that ignores the name answers as if it "
                           "were right\n"),
            1u)
      << run.err;
  const json agents = engine.stats()["user_agents"];
  ASSERT_EQ(agents.size(), 1u) << agents.dump();
  EXPECT_EQ(agents[0].get<std::string>().rfind("tavrin-bench/", 0), 0u) << agents.dump();

  engine.reset();
  const auto listed = run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 1)));
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err.find("does not list"), std::string::npos) << listed.err;
}

}  // namespace
}  // namespace tavrin::e2e
