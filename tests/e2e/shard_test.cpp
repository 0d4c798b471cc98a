// One rate load sent by three client processes from one epoch, as the engine sees it: one
// stream at the full rate with the spread of a single client's, every request of the schedule
// once; and the merged folder's figures those of all the requests together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arrival/arrival.h"
#include "e2e/bench_process.h"
#include "generator/point_stats.h"
#include "job/job.h"
#include "saved_run/saved_run.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;
namespace chr = std::chrono;

constexpr int kShards = 3;
constexpr double kRate = 50;  // requests per second of the whole load: gaps of 20 ms
constexpr int kRequests = 200;  // 4 s of schedule
constexpr auto kLead = chr::seconds(4);  // for every client to start, probe and warm up

json shard_job(const std::string& base_url, std::optional<json> shard) {
  json job = make_job(base_url, "balanced", "rate", 12);
  job["arrival"] = {{"rates", {kRate}}, {"requests", kRequests}};
  if (shard) job["shard"] = *shard;
  return job;
}

std::vector<json> lines_of(const std::filesystem::path& path) { return json_lines(path); }

// The engine's arrivals from `from_ms` (ms after its reset) on, sorted, in seconds.
std::vector<double> arrivals_since(SimEngine& engine, double from_ms) {
  std::vector<double> at;
  for (double ms : engine.stats()["arrivals_ms"].get<std::vector<double>>()) {
    if (ms >= from_ms) at.push_back(ms / 1000.0);
  }
  std::sort(at.begin(), at.end());
  return at;
}

// The single client's view, for the spread the shards must keep.
double single_client_cv(SimEngine& engine) {
  engine.reset();
  WorkDir dir;
  const auto run = run_bench(bench_args(dir, shard_job(engine.base_url(), std::nullopt)));
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<double> at = arrivals_since(engine, 0);
  at.erase(at.begin(), at.end() - std::min<std::ptrdiff_t>(kRequests, at.size()));
  return arrival::gap_cv(at).value_or(0);
}

TEST(Shards, ThreeClientsAreOneLoadAndMergeIntoOneRun) {
  SimEngine engine({"--no-delay", "--tokens-per-event", "256"});
  const double single_cv = single_client_cv(engine);

  engine.reset();
  const auto reset_wall = chr::system_clock::now();
  const auto epoch = chr::time_point_cast<chr::milliseconds>(reset_wall + kLead);
  const std::string start_at = job::rfc3339_ns(epoch);
  std::vector<std::unique_ptr<WorkDir>> dirs;
  std::vector<std::future<BenchOutput>> runs;
  for (int i = 0; i < kShards; ++i) {
    dirs.push_back(std::make_unique<WorkDir>());
    const json shard = {{"index", i}, {"count", kShards}, {"startAt", start_at}};
    auto args = bench_args(*dirs.back(), shard_job(engine.base_url(), shard));
    args.insert(args.end(), {"--output-dir", (dirs.back()->path() / "out").string()});
    runs.push_back(std::async(std::launch::async, [args] { return run_bench(args); }));
  }
  for (auto& r : runs) {
    const BenchOutput out = r.get();
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err.find("before this client was ready"), std::string::npos) << out.err;
  }

  // The engine: one stream at the schedule's rate with a single client's spread.
  const double epoch_ms = chr::duration<double, std::milli>(epoch - reset_wall).count();
  const std::vector<double> at = arrivals_since(engine, epoch_ms - 5);
  ASSERT_EQ(at.size(), static_cast<std::size_t>(kRequests));
  std::vector<double> scheduled;
  std::vector<stream::RequestSample> all;
  std::set<std::uint64_t> indexes;
  for (const auto& dir : dirs) {
    for (const json& line : lines_of(dir->path() / "out" / "requests.jsonl")) {
      EXPECT_TRUE(indexes.insert(line["request"].get<std::uint64_t>()).second) << line.dump();
      EXPECT_TRUE(line["failure_reason"].is_null()) << line.dump();
      scheduled.push_back(line["scheduled_ms"].get<double>() / 1000.0);
      all.push_back(*saved_run::read_request_record(line));
    }
  }
  ASSERT_EQ(indexes.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(*indexes.rbegin(), static_cast<std::uint64_t>(kRequests - 1));
  std::sort(scheduled.begin(), scheduled.end());
  const double scheduled_rate = *arrival::instants_rate(scheduled);
  EXPECT_NEAR(*arrival::instants_rate(at) / scheduled_rate, 1.0, 0.015);
  EXPECT_NEAR(*arrival::gap_cv(at), single_cv, 0.15);

  // The merge: every figure from all the requests together.
  WorkDir merged_dir;
  const auto merged_path = merged_dir.path() / "merged";
  std::vector<std::string> args{"merge", merged_path.string()};
  for (const auto& dir : dirs) args.push_back((dir->path() / "out").string());
  const BenchOutput merged = run_bench(args);
  ASSERT_EQ(merged.status, 0) << merged.err;
  const std::vector<json> run = lines_of(merged_path / "run.jsonl");
  const json& result = run.back();
  ASSERT_EQ(result["event"], "result");
  const json& stats = result["metrics"]["rate"]["points"][0]["result"];
  const json whole = generator::reduce_point(all, kRequests, 1.0);
  const json view = generator::reduce_schedule(all, kRate, std::nullopt);
  for (const char* key : {"median_ttft_ms", "p99_ttft_ms", "p99_itl_ms", "median_e2el_ms",
                          "p99_tpot_ms", "completed"}) {
    EXPECT_EQ(stats[key], whole[key]) << key;
  }
  EXPECT_EQ(stats["send_lag_ms"], view["send_lag_ms"]);
  EXPECT_NEAR(stats["scheduled_rps"].get<double>(), scheduled_rate, 1e-6);
  EXPECT_EQ(lines_of(merged_path / "requests.jsonl").size(), static_cast<std::size_t>(kRequests));

  // Readable like any run: the report takes it.
  const BenchOutput report = run_bench(
      {"report", (merged_path / "run.jsonl").string(), "--csv", (merged_dir.path() / "r.csv").string()});
  EXPECT_EQ(report.status, 0) << report.err;
}

}  // namespace
}  // namespace tavrin::e2e
