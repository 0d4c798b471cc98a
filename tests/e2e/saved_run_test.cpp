// The output folder of whole runs: what was written to standard output, one line per measured
// request and the run's description, kept whole when the run completes, fails or is stopped by
// a signal; and standard error unchanged by it when it is not a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bench_process.h"
#include "jsonval/jsonval.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

// The mark of a point whose events arrived in bursts, as the run and the report write it.
constexpr const char* saved_run_bursts_text =
    "events arrived in bursts: a proxy or the engine batches them; ITL describes the bursts, "
    "not the engine's token pace";

// Short points with a client that stays far from saturation: delays scaled down to a fiftieth,
// eight tokens per event.
const std::vector<std::string> kQuickEngine = {"--time-scale", "0.02", "--tokens-per-event", "8"};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every line of `text` parsed; a line that does not parse, or whose keys are not written in
// ascending order, fails the test.
std::vector<json> parsed_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    out.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(out.back().is_discarded()) << line;
    // Keys ascending, every float shortest: the library's own writing, or the saved files'.
    if (!out.back().is_discarded() && out.back().dump() != line) {
      EXPECT_EQ(tavrin::jsonval::dump_shortest(out.back()), line);
    }
  }
  return out;
}

std::vector<std::string> with_output_dir(std::vector<std::string> args,
                                         const std::filesystem::path& dir) {
  args.insert(args.end(), {"--output-dir", dir.string()});
  return args;
}

// requests.jsonl against the point lines: exactly the planned requests of each point, each
// request index once, with the point line's phase and concurrency. Requests of a point the run
// stopped in are marked so, and come after the others with the next point's index.
void expect_requests_match_points(const std::vector<json>& requests,
                                  const std::vector<json>& points) {
  std::map<std::size_t, std::vector<json>> by_point;
  for (const json& r : requests) {
    if (r.contains("unfinished_point")) {
      EXPECT_EQ(r["unfinished_point"], true);
      EXPECT_EQ(r["point"], points.size()) << r.dump();
      continue;
    }
    ASSERT_LT(r["point"].get<std::size_t>(), points.size()) << r.dump();
    by_point[r["point"].get<std::size_t>()].push_back(r);
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(i));
    const std::vector<json>& lines = by_point[i];
    ASSERT_EQ(lines.size(), points[i]["num_prompts"].get<std::size_t>());
    std::size_t completed = 0;
    std::set<std::size_t> indexes;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      indexes.insert(lines[k]["request"].get<std::size_t>());
      EXPECT_EQ(lines[k]["phase"], points[i]["phase"]);
      EXPECT_EQ(lines[k]["concurrency"], points[i]["concurrency"]);
      completed += lines[k]["failure_reason"].is_null();
    }
    EXPECT_EQ(static_cast<double>(completed), points[i]["summary"]["completed"]);
    EXPECT_EQ(indexes.size(), lines.size());
    if (!indexes.empty()) {
      EXPECT_EQ(*indexes.rbegin(), lines.size() - 1);
    }
  }
}

void expect_meta_lists_points(const json& meta, const std::vector<json>& points) {
  ASSERT_EQ(meta["points"].size(), points.size()) << meta.dump();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const json& p = meta["points"][i];
    EXPECT_EQ(p["point"], i);
    EXPECT_EQ(p["phase"], points[i]["phase"]);
    EXPECT_EQ(p["concurrency"], points[i]["concurrency"]);
    // Judged only over a point long enough to tell.
    if (p["client_busy"].is_null()) continue;
    EXPECT_GE(p["client_busy"].get<double>(), 0.0);
    EXPECT_LE(p["client_busy"].get<double>(), 1.0);
  }
}

TEST(SavedRun, FolderHoldsStandardOutputEveryRequestAndTheRun) {
  SimEngine engine(kQuickEngine);
  WorkDir dir;
  const json job = make_job(engine.base_url(), "balanced", "throughput", 2);
  const auto plain = run_bench(bench_args(dir, job));
  const std::filesystem::path out = dir.path() / "saved" / "run";
  const auto saved = run_bench(with_output_dir(bench_args(dir, job), out));
  ASSERT_EQ(saved.status, 0) << saved.err;

  // Standard error is not a terminal: byte for byte what a run without the folder writes.
  EXPECT_EQ(saved.err, plain.err);
  EXPECT_EQ(line_kinds(saved.lines), line_kinds(plain.lines));

  EXPECT_EQ(slurp(out / "run.jsonl"), saved.out);
  const std::vector<json> points = point_lines(saved);
  ASSERT_EQ(points.size(), 2u);
  expect_requests_match_points(parsed_lines(slurp(out / "requests.jsonl")), points);

  const std::string meta_text = slurp(out / "run-meta.json");
  const json meta = json::parse(meta_text);
  EXPECT_EQ(meta["status"], "ok");
  EXPECT_EQ(meta["bench_binary_version"], "0.1.0");
  EXPECT_EQ(meta["model"], "sim-model");
  EXPECT_EQ(meta["objective"], "throughput");
  EXPECT_EQ(meta["profile"], "balanced");
  EXPECT_TRUE(std::regex_match(meta["started_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  expect_meta_lists_points(meta, points);
  EXPECT_EQ(meta_text.find("127.0.0.1"), std::string::npos) << "the engine's address leaked";
}

// Every saved request is placed on the run's clock: a completed one ends its e2el after its
// start, the concurrency-1 point's requests follow one another, and the points follow one
// another too.
TEST(SavedRun, RequestsAreOnTheRunsClock) {
  SimEngine engine(kQuickEngine);
  WorkDir dir;
  const std::filesystem::path out = dir.path() / "clock";
  const auto saved =
      run_bench(with_output_dir(bench_args(dir, make_job(engine.base_url(), "balanced",
                                                         "throughput", 2)), out));
  ASSERT_EQ(saved.status, 0) << saved.err;
  std::map<std::size_t, std::vector<std::pair<double, double>>> spans;  // by point, start order
  for (const json& r : parsed_lines(slurp(out / "requests.jsonl"))) {
    ASSERT_TRUE(r["start_ms"].is_number() && r["end_ms"].is_number()) << r.dump();
    const double start = r["start_ms"].get<double>(), end = r["end_ms"].get<double>();
    EXPECT_GE(start, 0.0);
    if (r["failure_reason"].is_null()) {
      EXPECT_NEAR(end - start, r["e2el_ms"].get<double>(), 1e-5) << r.dump();
    }
    spans[r["point"].get<std::size_t>()].emplace_back(start, end);
  }
  ASSERT_EQ(spans.size(), 2u);
  for (auto& [point, list] : spans) std::sort(list.begin(), list.end());
  const auto& one = spans[0];
  for (std::size_t k = 1; k < one.size(); ++k) {
    EXPECT_GE(one[k].first, one[k - 1].second) << "concurrency 1, request " << k;
  }
  EXPECT_GE(spans[1].front().first, one.back().second);
}

// Stopped mid-ladder by a signal: the process ends by that signal, and every file holds what
// was measured until then.
TEST(SavedRun, SignalledRunKeepsWhatWasMeasured) {
  SimEngine engine(kQuickEngine);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    engine.reset();
    WorkDir dir;
    const std::filesystem::path out = dir.path() / "run";
    // Signalled once the first ladder point's line has been read, while the next one runs.
    const auto run = run_bench_signalled(
        with_output_dir(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 4)),
                        out),
        4, signal);
    EXPECT_EQ(run.term_signal, signal) << run.err;
    EXPECT_EQ(run.status, -1);

    EXPECT_EQ(slurp(out / "run.jsonl"), run.out);
    const std::vector<json> points = point_lines(run);
    ASSERT_GE(points.size(), 1u);
    for (const json& line : run.lines) EXPECT_NE(line["event"], "result");
    expect_requests_match_points(parsed_lines(slurp(out / "requests.jsonl")), points);
    const json meta = json::parse(slurp(out / "run-meta.json"));
    EXPECT_EQ(meta["status"], "interrupted");
    expect_meta_lists_points(meta, points);
  }
}

// A stop whose last word runs out of time before the report is made (a grace of 1 ms here, as a
// run of tens of thousands of requests meets the 3 s one): it says which files were not written
// and the command that makes them, and that command makes them.
TEST(SavedRun, StopPastTheGraceSaysHowToMakeTheReport) {
  SimEngine engine(kQuickEngine);
  WorkDir dir;
  const std::filesystem::path out = dir.path() / "run";
  SpawnControl control;
  control.signal = SIGTERM;
  control.signal_after_lines = 4;
  const auto run = run_bench_controlled(
      with_output_dir(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 4)), out),
      {{"TAVRIN_STOP_GRACE_MS", "1"}}, control);
  EXPECT_EQ(run.term_signal, SIGTERM) << run.err;
  const std::string run_file = (out / "run.jsonl").string();
  const std::string page = (out / "report.html").string();
  const std::string csv = (out / "points.csv").string();
  const std::string both = "[bench] stopped before points.csv and report.html were written; make "
                           "them with: tavrin-bench report " + run_file + " --out " + page +
                           " --csv " + csv + "\n";
  const std::string page_only = "[bench] stopped before report.html was written; make it with: "
                                "tavrin-bench report " + run_file + " --out " + page + "\n";
  const bool said_both = run.err.find(both) != std::string::npos;
  ASSERT_TRUE(said_both || run.err.find(page_only) != std::string::npos) << run.err;
  EXPECT_EQ(std::filesystem::exists(csv), !said_both);
  const auto made = run_bench({"report", run_file, "--out", page, "--csv", csv});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(std::filesystem::exists(page));
  EXPECT_TRUE(std::filesystem::exists(csv));
}

// SIGTERM while a point runs: the requests that point completed are kept, marked, with their
// indexes; the one in flight is not. The engine answers the warm-up, the probe and the point's
// first kKept requests, then holds the next one for 100 s without a token. With one request in
// flight at a time (a closed loop at concurrency 1, or a rate point with maxInFlight 1), the
// engine receiving request kKept means requests 0 to kKept - 1 are complete in the client.
TEST(SavedRun, SignalMidPointKeepsItsCompletedRequests) {
  constexpr std::size_t kBefore = 6;  // warm-up 5, probe 1
  constexpr std::size_t kKept = 5;
  struct Case {
    const char* phase;
    json job_fields;
  };
  const json rate_arrival = {
      {"process", "constant"}, {"rates", {50}}, {"requests", 40}, {"maxInFlight", 1}};
  const Case cases[] = {
      {"ladder", {{"objective", "throughput"}}},
      {"rate", {{"objective", "rate"}, {"arrival", rate_arrival}}},
  };
  SimEngine engine(kQuickEngine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    engine.reset();
    json faults = json::array();
    for (std::size_t i = 0; i < kBefore + kKept; ++i) faults.push_back(json::object());
    for (int i = 0; i < 8; ++i) faults.push_back({{"first_token_delay_ms", 5e6}});  // x 0.02
    engine.push_faults(faults);
    WorkDir dir;
    json job = make_job(engine.base_url(), "balanced", std::nullopt, 1);
    job.update(c.job_fields);
    const std::filesystem::path out = dir.path() / "run";
    SpawnControl control;
    control.on_start = [&](pid_t pid) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (engine.stats()["requests"].get<std::size_t>() < kBefore + kKept + 1 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid, SIGTERM);
    };
    // No request may time out before the signal: the one held would otherwise end the point.
    const auto run = run_bench_controlled(with_output_dir(bench_args(dir, job), out),
                                          {{"TAVRIN_IDLE_MS", "600000"}}, control);
    EXPECT_EQ(run.term_signal, SIGTERM) << run.err;
    EXPECT_TRUE(point_lines(run).empty()) << run.out;

    const std::vector<json> requests = parsed_lines(slurp(out / "requests.jsonl"));
    ASSERT_EQ(requests.size(), kKept) << slurp(out / "requests.jsonl");
    std::set<std::size_t> indexes;
    for (const json& r : requests) {
      EXPECT_EQ(r["unfinished_point"], true) << r.dump();
      EXPECT_EQ(r["point"], 0) << r.dump();
      EXPECT_EQ(r["phase"], c.phase) << r.dump();
      EXPECT_TRUE(r["failure_reason"].is_null()) << r.dump();
      EXPECT_GT(r["output_tokens"].get<int>(), 0) << r.dump();
      EXPECT_EQ(r.contains("scheduled_ms"), std::string(c.phase) == "rate") << r.dump();
      indexes.insert(r["request"].get<std::size_t>());
    }
    EXPECT_EQ(indexes, (std::set<std::size_t>{0, 1, 2, 3, 4}));
    const json meta = json::parse(slurp(out / "run-meta.json"));
    EXPECT_EQ(meta["status"], "interrupted");
    EXPECT_TRUE(meta["points"].empty()) << meta.dump();
  }
}

TEST(SavedRun, FailedRunSaysSoAndKeepsTheFailedRequests) {
  SimEngine engine({"--no-delay"});
  // Warm-up and probe answer; then every request of the first point is refused.
  json faults = json::array();
  for (int i = 0; i < 6; ++i) faults.push_back(json::object());
  for (int i = 0; i < 75; ++i) faults.push_back({{"status", 503}});
  engine.push_faults(faults);
  WorkDir dir;
  const std::filesystem::path out = dir.path() / "run";
  const auto run = run_bench(
      with_output_dir(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 4)), out));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(slurp(out / "run.jsonl"), run.out);
  const std::vector<json> requests = parsed_lines(slurp(out / "requests.jsonl"));
  ASSERT_EQ(requests.size(), 75u);
  for (const json& r : requests) {
    EXPECT_EQ(r["failure_reason"], "http_error");
    EXPECT_EQ(r["http_status"], 503);
    EXPECT_TRUE(r["ttft_ms"].is_null());
  }
  EXPECT_EQ(json::parse(slurp(out / "run-meta.json"))["status"], "failed");
}

// A saved file that cannot be written (here one that leads to /dev/full, as a full disk
// answers) fails the run: said once, status "failed" with the cause, exit 1; what was written
// before stays readable, and the standard output is the run's as ever.
TEST(SavedRun, AFullDiskFailsTheRunAndKeepsWhatWasWritten) {
  SimEngine engine(kQuickEngine);
  for (const char* full : {"requests.jsonl", "run.jsonl", "engine-metrics.jsonl"}) {
    SCOPED_TRACE(full);
    engine.reset();
    WorkDir dir;
    const std::filesystem::path out = dir.path() / "run";
    std::filesystem::create_directories(out);
    std::filesystem::create_symlink("/dev/full", out / full);
    const auto run = run_bench(
        with_output_dir(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 2)), out));
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back()["event"], "result");
    const std::string cause = "cannot write " + (out / full).string() +
                              ": No space left on device (os error 28)";
    const std::string said = "[bench] " + cause + ": the run's saved files stop here";
    ASSERT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(said, run.err.find(said) + 1), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[bench] harness failure: usage error: --output-dir " + out.string() +
                           ": the saved run is incomplete (" + cause + ")\n"),
              std::string::npos)
        << run.err;
    const json meta = json::parse(slurp(out / "run-meta.json"));
    EXPECT_EQ(meta["status"], "failed");
    EXPECT_EQ(meta["failure"], cause);
    // Nothing is appended after the failure: the other files hold whole lines, the start of
    // what the run wrote.
    if (std::string(full) != "run.jsonl") {
      const std::string saved = slurp(out / "run.jsonl");
      EXPECT_EQ(run.out.substr(0, saved.size()), saved);
      parsed_lines(saved);
    }
    if (std::string(full) != "requests.jsonl") parsed_lines(slurp(out / "requests.jsonl"));
  }
}

TEST(SavedRun, FolderThatCannotBeMadeEndsTheRunBeforeItStarts) {
  WorkDir dir;
  const std::string blocker = dir.write("file", "x");
  const auto run = run_bench(
      with_output_dir(bench_args(dir, make_job("http://127.0.0.1:9", "balanced", "throughput", 1)),
                      std::filesystem::path(blocker) / "run"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("[bench] harness failure: usage error: --output-dir " + blocker, 0), 0u)
      << run.err;
}

// The cells of the report's headline row named `name`, as HTML.
std::string headline_row(const std::string& html, const std::string& name) {
  const auto at = html.find("<th scope=\"row\">" + name);
  if (at == std::string::npos) return "";
  return html.substr(at, html.find("</tr>", at) - at);
}

// An engine (or a proxy before it) that writes its events sixteen at a time: the client reads
// them together, the gaps inside each block are near zero. The run says so on standard error
// and in its summary, the saved files record it, and the report marks the ITL figures and
// never shows them as the best of their row.
TEST(SavedRun, EventsInBurstsAreMarkedEverywhere) {
  SimEngine engine({"--time-scale", "0.05"});
  WorkDir dir;
  const json job = make_job(engine.base_url(), "balanced", "interactive", 1);
  const std::filesystem::path smooth = dir.path() / "smooth";
  ASSERT_EQ(run_bench(with_output_dir(bench_args(dir, job), smooth)).status, 0);

  json faults = json::array();
  for (int i = 0; i < 400; ++i) faults.push_back({{"events_per_write", 16}});
  engine.reset();
  engine.push_faults(faults);
  const std::filesystem::path bursts = dir.path() / "bursts";
  const auto run =
      run_bench_on_terminal(with_output_dir(bench_args(dir, job), bursts), {{"TERM", "dumb"}});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text(saved_run_bursts_text);
  EXPECT_NE(run.err.find("[bench] ladder point at concurrency 1: " + text), std::string::npos)
      << run.err;
  engine.reset();
  engine.push_faults(faults);
  const auto on_terminal = run_bench_on_terminal(bench_args(dir, job), {{"TERM", "xterm"}});
  const auto table = on_terminal.err.find("\r\nladder     1 ");
  ASSERT_NE(table, std::string::npos) << on_terminal.err;
  EXPECT_NE(on_terminal.err.find(text, table), std::string::npos) << on_terminal.err;

  const json meta = json::parse(slurp(bursts / "run-meta.json"));
  EXPECT_GT(meta["points"][0]["burst_share"].get<double>(), 0.5) << meta.dump();
  const json calm = json::parse(slurp(smooth / "run-meta.json"));
  EXPECT_LT(calm["points"][0]["burst_share"].get<double>(), 0.5) << calm.dump();

  const std::filesystem::path page = dir.path() / "compare.html";
  const auto report = run_bench({"report", (smooth / "run.jsonl").string(),
                                 (bursts / "run.jsonl").string(), "--out", page.string()});
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string html = slurp(page);
  const std::string itl = headline_row(html, "Inter-token latency, p50");
  ASSERT_FALSE(itl.empty());
  EXPECT_EQ(itl.find("class=\"best\""), std::string::npos) << itl;
  EXPECT_NE(itl.find("class=\"bursts\""), std::string::npos) << itl;
  EXPECT_NE(html.find("where events arrived in bursts: a proxy or the engine batches them"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin::e2e
