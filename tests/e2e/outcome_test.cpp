// How whole runs end: an engine that stops answering, pruning bars out of reach, a probe that
// disqualifies the recipe, GPU telemetry present or not, and a reader that goes away.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;
using Kinds = std::vector<std::string>;

// Begins the closing line of standard error when a run ends without a result; tests compare that
// whole line, so the text must match exactly.
const std::string kFailure = "[bench] harness failure: ";
// Warm-up requests and the probe, which take the first faults of the queue.
constexpr std::size_t kBeforeLadder = 6;

// Starts from an explicit array so that n = 0 gives an empty list and not null.
json repeated(const json& fault, std::size_t n) {
  json faults = json::array();
  for (std::size_t i = 0; i < n; ++i) faults.push_back(fault);
  return faults;
}

// The engine takes one entry per incoming request, and an empty object means a normal answer. The
// fault therefore first strikes request normal + 1: with 6 normal entries, the first request of
// the ladder.
json normal_then(std::size_t normal, const json& fault, std::size_t n) {
  json faults = repeated(json::object(), normal);
  for (const json& f : repeated(fault, n)) faults.push_back(f);
  return faults;
}

// The last line of `err`, without its newline.
std::string last_line(const std::string& err) {
  // Just one newline is dropped, so a text ending in a blank line gives an empty string. A text of
  // a single line has no newline left to find and is returned whole.
  std::string text = err;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". The messages counted here cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The queue holds 6 normal entries and then 75 errors, which covers the whole first point. The job
// allows 6 in parallel, yet no point at 6 may follow once the first has completed nothing.
TEST(EngineFailure, FirstPointCompletingNothingEndsTheRunWithoutResult) {
  SimEngine engine({"--no-delay"});
  // 75 requests at concurrency 1 for an engine this fast.
  engine.push_faults(normal_then(kBeforeLadder, {{"status", 503}, {"body", "overloaded"}}, 75));
  WorkDir dir;
  const auto run =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 6)));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(line_kinds(run.lines),
            (Kinds{"phase warmup", "phase probe", "phase ladder", "point ladder 1"}));
  // Stops the test here if lines are missing, since the fourth is indexed next.
  ASSERT_EQ(run.lines.size(), 4u);
  const json& summary = run.lines[3]["summary"];
  EXPECT_EQ(summary["completed"], 0.0);
  // Exactly 75 also shows that a request answered with an error status is not sent again.
  EXPECT_EQ(summary["http_status_counts"], (json{{"503", 75}}));
  // The counts in the message are taken from the point line itself, so both outputs must report
  // the same figures in the same JSON form.
  EXPECT_EQ(last_line(run.err),
            kFailure +
                "engine produced no measurable response: first ladder point completed no "
                "requests; failure_counts=" +
                summary["failure_counts"].dump() +
                "; http_status_counts=" + summary["http_status_counts"].dump());
}

TEST(EngineFailure, ProbeErrorEndsTheRunAfterItsPhaseLine) {
  SimEngine engine({"--no-delay"});
  // Five normal entries serve the warm-up and the sixth request, the probe, gets the error. The
  // spaces around "boom" check that the message shows the body trimmed.
  engine.push_faults(normal_then(kBeforeLadder - 1, {{"status", 500}, {"body", " boom\n"}}, 1));
  WorkDir dir;
  const auto run =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 6)));
  EXPECT_EQ(run.status, 1);
  // No "phase ladder" line: the run ends before the ladder is announced.
  EXPECT_EQ(line_kinds(run.lines), (Kinds{"phase warmup", "phase probe"}));
  EXPECT_EQ(count(run.err, "[bench] probe request failed: \"http_error\"\n"), 1u) << run.err;
  EXPECT_EQ(last_line(run.err), kFailure +
                                    "engine produced no measurable response: probe request "
                                    "failed with HTTP 500: boom");
}

// A request whose kept-alive connection dies before any byte of the answer is sent once more,
// on a new connection (the sample keeps it as one request); a second death is final. An answer
// that began is never sent again.
TEST(EngineFailure, OnlyARequestNoAnswerBeganForIsSentAgain) {
  SimEngine engine({"--no-delay"});
  // Ten ladder requests succeed first, so the connection is already in reuse when the first reset
  // comes. The normal entries between the faults do the same for the next one, giving the client
  // an answered request before each.
  json faults = repeated(json::object(), kBeforeLadder + 10);
  for (const json& f : {json{{"connection", "reset"}}, json{{"connection", "reset"}},  // twice
                        json::object(), json{{"drop_after_tokens", 1}},  // the answer began
                        json::object(), json{{"connection", "refuse"}}, json::object()}) {
    faults.push_back(f);
  }
  engine.push_faults(faults);
  WorkDir dir;
  const auto run =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 1)));
  ASSERT_EQ(run.status, 0) << run.err;
  const json summary = point_lines(run).at(0)["summary"];
  // A resend takes the next entry of the queue. The first reset is followed by another, so that
  // request fails for good; the refused one finds the closing normal entry and completes. With the
  // answer cut after one token, 2 of the 75 fail and 73 remain.
  EXPECT_EQ(summary["completed"], 73.0);
  EXPECT_EQ(summary["failure_counts"],
            (json{{"connection_failed", 1}, {"connection_interrupted", 1}}));
  // The reset request and the refused one were each sent twice.
  EXPECT_EQ(engine.stats()["requests"], kBeforeLadder + 75 + 2);
}

// The rung at 6 sends 450 requests, and the 450 errors behind 6 + 75 normal entries cover
// precisely that point. Later requests find the queue used up and are answered normally, so the
// repeats can succeed.
TEST(EngineFailure, LaterPointCompletingNothingStopsTheLadderButNotTheSearch) {
  SimEngine engine({"--no-delay"});
  engine.push_faults(normal_then(kBeforeLadder + 75, {{"status", 500}}, 450));
  WorkDir dir;
  const auto run =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 6)));
  ASSERT_EQ(run.status, 0) << run.err;
  // Rungs 2 and 4 would come after 6 and are not measured once it fails. Bisection is announced
  // but adds no point, and both repeats run at 1, the one rung that completed.
  EXPECT_EQ(line_kinds(run.lines),
            (Kinds{"phase warmup", "phase probe", "phase ladder", "point ladder 1",
                   "point ladder 6", "phase bisection", "phase repeats", "point repeat 1",
                   "point repeat 1", "phase capacity", "result ok"}));
  const json result = result_line(run);
  ASSERT_FALSE(result.is_null());
  const json& metrics = result["metrics"];
  EXPECT_EQ(metrics["truncated"], "engine_failed");
  // A point that completed nothing is kept out of "ladder" and listed under "failed_points", but
  // it still counts in the error rates below.
  EXPECT_EQ(metrics["ladder"].size(), 1u);
  ASSERT_EQ(metrics["failed_points"].size(), 1u);
  const json& failed = metrics["failed_points"][0];
  EXPECT_EQ(failed["concurrency"], 6);
  EXPECT_EQ(failed["num_prompts"], 450);
  EXPECT_EQ(failed["bisection"], false);
  EXPECT_EQ(failed["http_status_counts"], (json{{"500", 450}}));
  EXPECT_EQ(metrics["solidity"]["error_rate_by_concurrency"].back(),
            (json{{"concurrency", 6}, {"error_rate", 1.0}}));
  EXPECT_EQ(result["columns"]["error_rate_max"], 1.0);
  EXPECT_TRUE(metrics.contains("capacity"));
}

// Each case sets one bar that this engine cannot meet and checks that the run stops at the
// earliest rung able to prove it, with the evidence written to both the metrics and the columns.
TEST(Dominance, BarsOutOfReachEndTheRunAtTheRungThatShowsIt) {
  struct Case {
    const char* name;
    json bars;
    Kinds points;  // point lines before the "dominated" result
    // Concurrency of the rung that settles the matter. It also selects the figure used as the
    // bound further down: the median time between tokens for 1, the output throughput otherwise.
    unsigned rung;
  };
  const std::vector<Case> cases = {
      // The time between tokens is bounded by the first rung alone.
      {"itl_p50_ms", {{"itl_p50_ms", 0.01}}, {"point ladder 1"}, 1},
      // Output throughput is bounded only once the maximum has been measured.
      {"tokens_per_sec_multi",
       {{"tokens_per_sec_multi", 1e12}},
       {"point ladder 1", "point ladder 6"},
       6},
  };
  // Tokens come eight to an event, 0.4 ms apart: a time between events well above the bar.
  SimEngine engine({"--base-step-ms", "0.05", "--per-seq-step-ms", "0", "--tokens-per-event", "8",
                    "--prefill-ms-per-1k", "0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json job = make_job(engine.base_url(), "balanced", "serving", 6);
    // The incumbent's id of -7 is a plain marker: it must come back unchanged in the result.
    job["pruning"] = {{"margin", 0.1}, {"bars", c.bars}, {"incumbents", {{c.name, -7}}}};
    WorkDir dir;
    const auto run = run_bench(bench_args(dir, job));
    EXPECT_EQ(run.status, 0) << run.err;
    Kinds expected = {"phase warmup", "phase probe", "phase ladder"};
    expected.insert(expected.end(), c.points.begin(), c.points.end());
    expected.push_back("result dominated");
    EXPECT_EQ(line_kinds(run.lines), expected);
    const json result = result_line(run);
    // The comparison of line kinds has already failed in this case, so the remaining cases can
    // still run.
    if (result.is_null()) continue;
    // The bound: the first rung's median time between tokens, or the best output throughput.
    json bound;
    // Keeps the largest figure seen. For rung 1 the ladder holds a single point, so that is its
    // own median; for rung 6 it is the better throughput of the two points, whichever gave it.
    for (const json& point : result["metrics"]["ladder"]) {
      const json& figure = point["result"][c.rung == 1 ? "median_itl_ms" : "output_throughput"];
      if (bound.is_null() || figure.get<double>() > bound.get<double>()) bound = figure;
    }
    EXPECT_EQ(result["metrics"]["pruned"], (json{{"bar_metric", c.name},
                                                 {"bar_value", c.bars[c.name]},
                                                 {"bound", bound},
                                                 {"incumbent_benchmark_id", -7},
                                                 {"rung", c.rung}}));
    const json& columns = result["columns"];
    EXPECT_EQ(columns["pruned_bar_metric"], c.name);
    EXPECT_EQ(columns["pruned_bar_value"], c.bars[c.name]);
    EXPECT_EQ(columns["pruned_rung"], c.rung);
    EXPECT_EQ(columns["incumbent_benchmark_id"], -7);
    EXPECT_EQ(result["metrics"]["truncated"], "dominated");
    // Neither section may be present, because a dominated run skips the phases that follow the
    // ladder.
    EXPECT_EQ(result["metrics"].count("repeats") + result["metrics"].count("capacity"), 0u);
  }
}

// Unlike a probe that meets a plain HTTP 500, these two failures say something about the recipe
// itself. The run therefore exits with 0 and writes a result, with the reason in it and an empty
// ladder.
TEST(Disqualification, ProbeBeyondTheCapsEndsTheRunBeforeTheLadder) {
  struct Case {
    const char* name;
    std::string profile;
    std::vector<std::string> engine_args;
    // Empty for the refused images, where the engine's own arguments cause the 404. The timeout
    // case delays the first token to 12 s, beyond the 10.5 s at which the probe gives up.
    json probe_fault;  // the fault of the probe request
    std::string reason;
    std::string probe_failure;
    bool stderr_line;  // whether "[bench] recipe disqualified: " is written
  };
  const std::vector<Case> cases = {
      // First token after the 10000 ms cap (plus its half second of grace): ~10.5 s.
      {"timed-out probe",
       "balanced",
       {},
       {{"first_token_delay_ms", 12000}},
       "TTFT > 10000 ms exceeds the 10000 ms cap for profile balanced",
       "first_token_timeout",
       true},
      {"images refused",
       "vision",
       {"--no-delay", "--reject-images", "404"},
       json::object(),
       "profile_unavailable: engine or model does not accept multimodal image input",
       "http_error",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEngine engine(c.engine_args);
    // Five normal answers use up the warm-up, so the case's fault falls on the probe.
    json faults = repeated(json::object(), kBeforeLadder - 1);
    faults.push_back(c.probe_fault);
    engine.push_faults(faults);
    WorkDir dir;
    const auto run =
        run_bench(bench_args(dir, make_job(engine.base_url(), c.profile, "serving", 6)));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(line_kinds(run.lines), (Kinds{"phase warmup", "phase probe", "result disqualified"}));
    EXPECT_EQ(count(run.err, "[bench] probe request failed: \"" + c.probe_failure + "\"\n"), 1u)
        << run.err;
    EXPECT_EQ(count(run.err, "[bench] recipe disqualified: " + c.reason + "\n"),
              c.stderr_line ? 1u : 0u)
        << run.err;
    // Counted again without the reason, so that a disqualification line with some other wording is
    // noticed as well.
    EXPECT_EQ(count(run.err, "recipe disqualified"), c.stderr_line ? 1u : 0u);
    const json result = result_line(run);
    if (result.is_null()) continue;
    const json& metrics = result["metrics"];
    EXPECT_EQ(metrics["disqualified_reason"], c.reason);
    // The lists are present but empty, while the single values below are null: readers of the
    // result can loop over them without a check.
    EXPECT_EQ(metrics["ladder"], json::array());
    EXPECT_EQ(metrics["failed_points"], json::array());
    EXPECT_TRUE(metrics["objective"].is_null());
    EXPECT_TRUE(metrics["truncated"].is_null());
    EXPECT_EQ(metrics["probe"]["failure_reason"], c.probe_failure);
    EXPECT_EQ(metrics["probe"]["timed_out"], c.probe_failure == "first_token_timeout");
    EXPECT_EQ(metrics["probe"]["output_tokens"], 0);
    EXPECT_TRUE(result["columns"]["c_slo_max"].is_null());
    // Nothing after the probe reached the engine.
    EXPECT_EQ(engine.stats()["requests"], kBeforeLadder);
  }
}

// Runs the same job twice, with and without a GPU library to load, so that the environment alone
// accounts for the difference in the power and memory figures.
TEST(Telemetry, PowerColumnsComeFromTheGpuLibraryOrAreNull) {
  SimEngine engine({"--no-delay"});
  WorkDir dir;
  const json job = make_job(engine.base_url(), "balanced", "throughput", 1);
  const std::string notice =
      "[bench] NVML unavailable \u2014 power/throttle/VRAM columns will be null\n";

  // The stand-in library: one GPU drawing a steady 250 W with 1 GiB in use.
  const std::string script =
      dir.write("gpu.json", R"({"devices": [{"power_mw": 250000, "memory_used_bytes": 1073741824,
                      "memory_total_bytes": 85899345920, "throttle_reasons": 0,
                      "sm_clock_mhz": 1410}]})");
  const auto present = run_bench(bench_args(dir, job), {{"LD_LIBRARY_PATH", TAVRIN_FAKE_NVML_DIR},
                                                        {"TAVRIN_FAKE_NVML_SCRIPT", script}});
  EXPECT_EQ(present.status, 0) << present.err;
  EXPECT_EQ(count(present.err, "NVML"), 0u) << present.err;
  const json with_gpu = result_line(present);
  ASSERT_FALSE(with_gpu.is_null());
  // 250000 mW is reported as 250.0 W. The draw is steady, so average and maximum agree, and
  // 1073741824 bytes, or 2^30, give a peak of 1.0 below.
  EXPECT_EQ(point_lines(present).at(0)["summary"]["avg_power_w"], 250.0);
  EXPECT_EQ(with_gpu["metrics"]["ladder"][0]["power"], (json{{"avg_w", 250.0}, {"max_w", 250.0}}));
  EXPECT_EQ(with_gpu["metrics"]["vram_peak_gb"], 1.0);
  for (const char* column : {"avg_power_w", "max_power_w"}) {
    EXPECT_EQ(with_gpu["columns"][column], 250.0) << column;
  }
  EXPECT_EQ(with_gpu["columns"]["vram_peak_gb"], 1.0);

  // The second run needs a machine where the loader finds no such library. If this process can
  // load one, the expected notice would not appear, so the rest is skipped; the checks above have
  // already been made.
  if (void* real = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL)) {
    ::dlclose(real);
    GTEST_SKIP() << "this machine has a GPU management library";
  }
  const auto missing = run_bench(bench_args(dir, job));
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(count(missing.err, notice), 1u) << missing.err;
  // Together with the line above, this allows the notice once and no other mention of NVML.
  EXPECT_EQ(count(missing.err, "NVML"), 1u) << missing.err;
  const json without_gpu = result_line(missing);
  ASSERT_FALSE(without_gpu.is_null());
  EXPECT_TRUE(point_lines(missing).at(0)["summary"]["avg_power_w"].is_null());
  EXPECT_EQ(without_gpu["metrics"]["ladder"][0]["power"],
            (json{{"avg_w", nullptr}, {"max_w", nullptr}}));
  EXPECT_TRUE(without_gpu["metrics"]["vram_peak_gb"].is_null());
  for (const char* column : {"avg_power_w", "max_power_w", "vram_peak_gb"}) {
    // A column without data must be present and null, not left out. The check comes first because
    // reading a missing key from a const json object is not allowed.
    ASSERT_TRUE(without_gpu["columns"].contains(column)) << column;
    EXPECT_TRUE(without_gpu["columns"][column].is_null()) << column;
  }
}

// The last argument makes the reader leave after one line. Writing to a pipe that nobody reads
// ends a process by SIGPIPE by default, so a status of 0 shows that the run outlived its reader.
TEST(Output, AReaderThatLeavesEarlyDoesNotEndTheRun) {
  SimEngine engine({"--no-delay"});
  WorkDir dir;
  const auto run =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "throughput", 1)), {}, 1);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(line_kinds(run.lines), (Kinds{"phase warmup"}));
  // The warm-up, the probe and all 75 requests of the one rung were still sent.
  EXPECT_EQ(engine.stats()["requests"], kBeforeLadder + 75);
}

}  // namespace
}  // namespace tavrin::e2e
