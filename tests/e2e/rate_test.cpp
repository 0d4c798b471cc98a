// Open-loop runs against the simulated engine, judged by the engine's own record of when each
// request arrived: the rate held, the spread of the gaps the process asks for, the same
// schedule from the same job, and latency from the schedule growing when the engine cannot keep
// up while latency from the send stays flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "arrival/arrival.h"
#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

// One content event per request and no model delays: the client's pacing is what shows.
const std::vector<std::string> kFastEngine = {"--no-delay", "--tokens-per-event", "256"};

json rate_job(const std::string& base_url, json arrival, unsigned max_parallel = 64) {
  json job = make_job(base_url, "balanced", "rate", max_parallel);
  job["arrival"] = std::move(arrival);
  return job;
}

std::vector<json> lines_of(const std::filesystem::path& path) { return json_lines(path); }

// The last `n` arrivals the engine recorded (the rate point's), sorted, in seconds.
std::vector<double> last_arrivals(SimEngine& engine, std::size_t n) {
  auto at = engine.stats()["arrivals_ms"].get<std::vector<double>>();
  std::sort(at.begin(), at.end());
  if (at.size() > n) at.erase(at.begin(), at.end() - static_cast<std::ptrdiff_t>(n));
  for (double& v : at) v /= 1000.0;
  return at;
}

TEST(RateRun, EngineSeesTheScheduledRateAndSpread) {
  struct Case {
    const char* name;
    json arrival;
    double cv;
    double tolerance;  // on the gaps' CV over 300 arrivals, with room for a loaded machine
  };
  const Case cases[] = {
      // A send delayed by a busy machine makes one short and one long gap: a few such outliers
      // weigh heavily in the CV of equal gaps, so their median spread is checked as well.
      {"constant", {{"process", "constant"}}, 0.0, 0.35},
      {"poisson", {{"process", "poisson"}}, 1.0, 0.2},
      {"gamma k=4", {{"process", "gamma"}, {"burstiness", 4}}, 0.5, 0.15},
  };
  constexpr std::size_t kRequests = 300;
  SimEngine engine(kFastEngine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    json arrival = c.arrival;
    arrival["rates"] = {150};
    arrival["requests"] = kRequests;
    WorkDir dir;
    const auto run = run_bench(bench_args(dir, rate_job(engine.base_url(), arrival)));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto points = point_lines(run);
    ASSERT_EQ(points.size(), 1u);
    const json& p = points[0];
    EXPECT_EQ(p["phase"], "rate");
    EXPECT_EQ(p["offered_rps"], 150.0);
    EXPECT_EQ(p["summary"]["completed"], 300.0);
    const double scheduled = p["scheduled_rps"].get<double>();
    if (c.cv == 0.0) {
      EXPECT_NEAR(scheduled, 150.0, 1e-6);
    }

    const std::vector<double> at = last_arrivals(engine, kRequests);
    ASSERT_EQ(at.size(), kRequests);
    const double engine_rate = *arrival::instants_rate(at);
    EXPECT_NEAR(engine_rate / scheduled, 1.0, 0.01);
    EXPECT_NEAR(p["achieved_rps"].get<double>() / scheduled, 1.0, 0.01);
    EXPECT_NEAR(*arrival::gap_cv(at), c.cv, c.tolerance);
    if (c.cv == 0.0) {
      std::vector<double> off;
      for (std::size_t i = 1; i < at.size(); ++i)
        off.push_back(std::abs(at[i] - at[i - 1] - 1 / 150.0));
      std::sort(off.begin(), off.end());
      EXPECT_LT(off[off.size() / 2], 0.05 / 150.0);  // half the gaps within 5 % of 1/rate
    }
    EXPECT_EQ(p["summary"]["waited"], 0);
  }
}

// A rate sends its requests at their instants: with no cap given, 200 requests a second of 50 ms
// replies keep about ten in flight in the engine, far above maxParallel; a cap given holds them
// in the client, and the run says where.
TEST(RateRun, NoCapUnlessOneIsGiven) {
  // Ten tokens of 5 ms steps: 50 ms a reply.
  SimEngine engine({"--base-step-ms", "5", "--per-seq-step-ms", "0", "--prefill-ms-per-1k", "0"});
  const auto run_rate = [&](std::optional<unsigned> cap) {
    engine.reset();
    WorkDir dir;
    json arrival = {{"rates", {200}}, {"requests", 200}, {"process", "constant"}};
    if (cap) arrival["maxInFlight"] = *cap;
    json job = rate_job(engine.base_url(), arrival, 4);
    job["workload"] = {{"synthetic", {{"input", {{"mean", 32}}}, {"output", {{"mean", 10}}}}}};
    return run_bench_on_terminal(bench_args(dir, job), {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  };
  const BenchOutput open = run_rate(std::nullopt);
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_NE(open.err.find("[bench] rate: no cap on requests in flight below the schedule (safety "
                          "limit "),
            std::string::npos)
      << open.err;
  EXPECT_NE(open.err.find("Requests in flight: no cap below the schedule"), std::string::npos);
  const json engine_seen = engine.stats();
  EXPECT_GT(engine_seen["max_active_streams"].get<double>(), 6.0) << engine_seen.dump();
  const std::vector<double> at = last_arrivals(engine, 200);
  ASSERT_EQ(at.size(), 200u);
  EXPECT_NEAR(*arrival::instants_rate(at) / 200.0, 1.0, 0.15);
  const auto points = point_lines(open);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["summary"]["waited"], 0);

  const BenchOutput capped = run_rate(2u);
  ASSERT_EQ(capped.status, 0) << capped.err;
  EXPECT_NE(capped.err.find("[bench] rate: at most 2 requests in flight (arrival.maxInFlight)"),
            std::string::npos)
      << capped.err;
  EXPECT_NE(capped.err.find("Requests in flight: at most 2 (arrival.maxInFlight)"),
            std::string::npos);
  EXPECT_LE(engine.stats()["max_active_streams"].get<double>(), 2.0);
  const auto held = point_lines(capped);
  ASSERT_EQ(held.size(), 1u);
  const int waited = held[0]["summary"]["waited"];
  EXPECT_GT(waited, 0);
  EXPECT_NE(capped.err.find(std::to_string(waited) +
                            " requests waited in the client for a slot (at most 2 in flight): p50 "),
            std::string::npos)
      << capped.err;
}

TEST(RateRun, SameJobSendsTheSameSchedule) {
  SimEngine engine(kFastEngine);
  const json arrival = {
      {"rates", {400, 800}}, {"process", "gamma"}, {"burstiness", 0.5}, {"requests", 60}};
  std::vector<std::vector<double>> runs;
  for (int i = 0; i < 2; ++i) {
    WorkDir dir;
    auto args = bench_args(dir, rate_job(engine.base_url(), arrival));
    args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
    const auto run = run_bench(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<double> scheduled;
    for (const json& r : lines_of(dir.path() / "out" / "requests.jsonl")) {
      ASSERT_TRUE(r.contains("scheduled_ms")) << r.dump();
      EXPECT_GE(r["send_lag_ms"].get<double>(), 0.0);
      scheduled.push_back(r["point"].get<double>() * 1e6 + r["scheduled_ms"].get<double>());
    }
    std::sort(scheduled.begin(), scheduled.end());
    ASSERT_EQ(scheduled.size(), 120u);
    runs.push_back(std::move(scheduled));
  }
  EXPECT_EQ(runs[0], runs[1]);
  // The two rate points draw different schedules.
  EXPECT_NE(runs[0][1] - runs[0][0], runs[0][61] - runs[0][60]);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Two slots of about 20 ms each serve some 100 requests a second; 200 are offered. The queue
// for a slot grows through the point: users arriving on the schedule wait longer and longer,
// while the engine's own time to first token stays the same.
TEST(RateRun, SlowEngineShowsQueueingOnlyFromTheSchedule) {
  SimEngine engine({"--base-step-ms", "0", "--per-seq-step-ms", "0", "--prefill-ms-per-1k", "0",
                    "--tokens-per-event", "256"});
  constexpr int kRequests = 80;
  json faults = json::array();
  for (int i = 0; i < 6; ++i) faults.push_back(json::object());  // warm-up and probe
  for (int i = 0; i < kRequests; ++i) faults.push_back({{"first_token_delay_ms", 20}});
  engine.push_faults(faults);
  const json arrival = {
      {"rates", {200}}, {"process", "constant"}, {"requests", kRequests}, {"maxInFlight", 2}};
  WorkDir dir;
  auto args = bench_args(dir, rate_job(engine.base_url(), arrival));
  args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
  const auto run = run_bench(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(engine.stats()["max_active_streams"], 2);

  std::vector<json> requests = lines_of(dir.path() / "out" / "requests.jsonl");
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRequests));
  std::sort(requests.begin(), requests.end(), [](const json& a, const json& b) {
    return a["scheduled_ms"].get<double>() < b["scheduled_ms"].get<double>();
  });
  std::vector<double> send_first, send_last, schedule_first, schedule_last;
  for (int i = 0; i < 20; ++i) {
    for (auto [at, send, schedule] : {std::tuple{i, &send_first, &schedule_first},
                                      std::tuple{kRequests - 1 - i, &send_last, &schedule_last}}) {
      const json& r = requests[static_cast<std::size_t>(at)];
      const double ttft = r["ttft_ms"].get<double>();
      send->push_back(ttft);
      schedule->push_back(ttft + r["send_lag_ms"].get<double>());
    }
  }
  EXPECT_GT(median_of(schedule_last), median_of(schedule_first) + 150.0);
  EXPECT_NEAR(median_of(send_last), median_of(send_first), 10.0);

  const json p = point_lines(run).at(0);
  EXPECT_GT(p["summary"]["waited"].get<int>(), kRequests / 2);
  EXPECT_EQ(p["summary"]["client_behind"], false);
  EXPECT_GT(p["summary"]["ttft_from_schedule_ms"]["p99"].get<double>(),
            p["summary"]["queue_wait_ms"]["p50"].get<double>());
  EXPECT_LT(p["achieved_rps"].get<double>(), 150.0);
}

// A sweep bounds its rates by closed-loop points at 1 and maxParallel, measures eight rates
// between them, bisects and repeats; the result carries the highest rate that met the SLO.
// When every rate met it, no edge was found: there is no bisection phase, and the run, its
// summary and its [bench] line say the edge lies above the range.
TEST(RateRun, SweepBoundsMeasuresAndReportsTheHighestRate) {
  // Delays scaled down to a fiftieth: four in flight serve clearly more than one.
  SimEngine engine({"--time-scale", "0.02", "--tokens-per-event", "8"});
  const json arrival = {{"rates", "sweep"}, {"requests", 40}, {"maxInFlight", 4}};
  WorkDir dir;
  const auto run = run_bench_on_terminal(
      bench_args(dir, rate_job(engine.base_url(), arrival, 4)), {{"NO_COLOR", "1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected = {"phase warmup",   "phase probe",    "phase ladder",
                                       "point ladder 1", "point ladder 4", "phase rate"};
  for (int i = 0; i < 8; ++i) expected.push_back("point rate 4");
  // Every rate of this engine meets the objective: nothing to bisect; the repeats run at the top.
  expected.insert(expected.end(),
                  {"phase repeats", "point repeat 4", "point repeat 4", "result ok"});
  EXPECT_EQ(line_kinds(run.lines), expected);
  const json result = result_line(run);
  ASSERT_FALSE(result.is_null());
  const auto points = point_lines(run);
  const double low = points[0]["summary"]["request_goodput"].get<double>();
  const double top = points[9]["offered_rps"].get<double>();
  EXPECT_GT(top, points[2]["offered_rps"].get<double>());
  EXPECT_NEAR(points[2]["offered_rps"].get<double>(), low, low * 0.05);
  EXPECT_NEAR(result["columns"]["rate_slo_max"].get<double>(), top, 0.005);
  EXPECT_EQ(result["metrics"]["rate"]["points"].size(), 8u);
  EXPECT_EQ(result["metrics"]["rate"]["rates"], "sweep");
  EXPECT_EQ(result["metrics"]["generator"], "native-open-loop");
  EXPECT_EQ(result["metrics"]["ladder"].size(), 2u);
  EXPECT_FALSE(result["columns"]["cv_primary"].is_null());

  char top_text[32];
  std::snprintf(top_text, sizeof top_text, "%.2f req/s", top);
  const std::string verdict = std::string("met at every rate tried, up to ") + top_text +
                              ": try higher rates (and a higher maxInFlight, when one is set)";
  const std::string& screen = run.err;
  EXPECT_NE(screen.find("[bench] SLO from the schedule: " + verdict), std::string::npos) << screen;
  EXPECT_NE(screen.find("SLO from the schedule (p99 TTFT from the scheduled instant <= 1000 ms "
                        "and p99 TPOT <= 50 ms): " + verdict),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find(std::string("at least ") + top_text + ", the highest rate tried"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("met up to concurrency"), std::string::npos) << screen;
  // 40 requests drawn at rates a seventh of the range apart: the schedules' own spread is
  // wider than the step, and the run says so.
  EXPECT_NE(screen.find("too few requests for the step between rates"), std::string::npos)
      << screen;
  // Each rate point records its schedule's spread and what the machine was doing.
  for (std::size_t i = 2; i < points.size(); ++i) {
    const json& p = points[i];
    const double n = p["num_prompts"].get<double>();
    EXPECT_NEAR(p["schedule_spread_rps"].get<double>(),
                p["offered_rps"].get<double>() / std::sqrt(n - 1), 1e-5);
    EXPECT_GT(p["summary"]["host"]["processors"].get<int>(), 0);
    EXPECT_GE(p["summary"]["host"]["process_cpu"].get<double>(), 0.0);
    EXPECT_TRUE(p["summary"]["host"]["load_1m"].is_number());
  }
}

// Rates the engine cannot serve within the SLO: every one misses, and the run says the edge
// lies below the lowest rate tried rather than naming one.
TEST(RateRun, EveryRateMissedSaysTheEdgeLiesBelow) {
  // Every measured request waits 1.1 s for its first token: beyond the SLO at any rate.
  SimEngine engine({"--base-step-ms", "0", "--per-seq-step-ms", "0", "--prefill-ms-per-1k", "0",
                    "--tokens-per-event", "256"});
  json faults = json::array();
  for (int i = 0; i < 6; ++i) faults.push_back(json::object());  // warm-up and probe
  for (int i = 0; i < 24; ++i) faults.push_back({{"first_token_delay_ms", 1100}});
  engine.push_faults(faults);
  const json arrival = {
      {"rates", {20, 40}}, {"process", "constant"}, {"requests", 12}, {"maxInFlight", 16}};
  WorkDir dir;
  const auto run = run_bench(bench_args(dir, rate_job(engine.base_url(), arrival, 16)));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(line_kinds(run.lines),
            (std::vector<std::string>{"phase warmup", "phase probe", "phase rate",
                                      "point rate 16", "point rate 16", "result ok"}));
  EXPECT_TRUE(result_line(run)["columns"]["rate_slo_max"].is_null());
  EXPECT_NE(run.err.find("[bench] SLO from the schedule: missed at every rate tried, down to "
                         "20.00 req/s: the edge lies below the lowest rate tried\n"),
            std::string::npos)
      << run.err;
  // Constant gaps have no spread of their own: no warning about the step.
  EXPECT_EQ(run.err.find("too few requests"), std::string::npos) << run.err;
}


// An engine that stops answering during a rate point: that point ends one idle window after the
// silence began and the series ends with it (no later rate is sent to a silent engine), as the
// closed-loop ladder ends. During the first point, the run fails naming the cause.
TEST(RateRun, EngineThatStopsAnsweringEndsTheSeries) {
  struct Case {
    unsigned answered;  // completion requests answered before the silence
    std::vector<std::string> kinds;
    int status;
  };
  // Warm-up 5 and probe 1, then 3 requests of the first rate point, or the whole first point
  // (10 requests) and 3 of the second.
  const std::vector<Case> cases = {
      {6 + 3,
       {"phase warmup", "phase probe", "phase rate", "point rate 16"},
       1},
      {6 + 10 + 3,
       {"phase warmup", "phase probe", "phase rate", "point rate 16", "point rate 16",
        "result ok"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    SimEngine engine({"--no-delay", "--silent-after", std::to_string(c.answered)});
    const json arrival = {
        {"rates", {50, 60, 70}}, {"process", "constant"}, {"requests", 10}, {"maxInFlight", 16}};
    WorkDir dir;
    const auto run = run_bench(bench_args(dir, rate_job(engine.base_url(), arrival, 16)),
                               {{"TAVRIN_IDLE_MS", "1500"}});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(line_kinds(run.lines), c.kinds) << run.out;
    EXPECT_NE(run.err.find("[bench] the engine stopped answering: "), std::string::npos)
        << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find("the engine stopped answering during the first rate point"),
                std::string::npos)
          << run.err;
      continue;
    }
    const json result = result_line(run);
    EXPECT_EQ(result["metrics"]["truncated"], "engine_failed") << result.dump();
    EXPECT_EQ(result["metrics"]["failed_points"].size(), 1u) << result.dump();
  }
}

}  // namespace
}  // namespace tavrin::e2e
