// One rate load sent by three client processes from one epoch, as the engine sees it: one
// stream at the full rate with the spread of a single client's, every request of the schedule
// once; and the merged folder's figures those of all the requests together.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <chrono>
#include <fstream>
#include <functional>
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

// Runs kShards clients of the job `job_of(shard)` together from `epoch`, each saving its run
// in "out" of its own folder (added to `dirs`); their outputs, in index order.
std::vector<BenchOutput> run_shards(chr::system_clock::time_point epoch,
                                    std::vector<std::unique_ptr<WorkDir>>& dirs,
                                    const std::function<json(const json&)>& job_of) {
  const std::string start_at = job::rfc3339_ns(chr::time_point_cast<chr::milliseconds>(epoch));
  std::vector<std::future<BenchOutput>> runs;
  for (int i = 0; i < kShards; ++i) {
    dirs.push_back(std::make_unique<WorkDir>());
    const json shard = {{"index", i}, {"count", kShards}, {"startAt", start_at}};
    auto args = bench_args(*dirs.back(), job_of(shard));
    args.insert(args.end(), {"--output-dir", (dirs.back()->path() / "out").string()});
    runs.push_back(std::async(std::launch::async, [args] { return run_bench(args); }));
  }
  std::vector<BenchOutput> outputs;
  for (auto& r : runs) outputs.push_back(r.get());
  return outputs;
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
  std::vector<std::unique_ptr<WorkDir>> dirs;
  for (const BenchOutput& out : run_shards(epoch, dirs, [&](const json& shard) {
         return shard_job(engine.base_url(), shard);
       })) {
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
  const std::vector<json> merged_requests = lines_of(merged_path / "requests.jsonl");
  EXPECT_EQ(merged_requests.size(), static_cast<std::size_t>(kRequests));
  // Their times on one clock, though each client counted from its own start: the schedule
  // begins at one instant for every request.
  std::vector<double> origins;
  for (const json& line : merged_requests) {
    origins.push_back(line["start_ms"].get<double>() - line["send_lag_ms"].get<double>() -
                      line["scheduled_ms"].get<double>());
  }
  const auto [low, high] = std::minmax_element(origins.begin(), origins.end());
  EXPECT_LT(*high - *low, 0.01);

  // Readable like any run: the report takes it.
  const BenchOutput report = run_bench(
      {"report", (merged_path / "run.jsonl").string(), "--csv", (merged_dir.path() / "r.csv").string()});
  EXPECT_EQ(report.status, 0) << report.err;
  // The engine's metrics as the clients read them are kept, in time order.
  const std::vector<json> reads = lines_of(merged_path / "engine-metrics.jsonl");
  ASSERT_FALSE(reads.empty());
  EXPECT_TRUE(std::is_sorted(reads.begin(), reads.end(), [](const json& a, const json& b) {
    return a["t_ms"].get<double>() < b["t_ms"].get<double>();
  }));

  // The merged folder is not merged into again; and a shard whose requests file was cut short
  // is refused by name, its missing requests never taken for requests not sent.
  const BenchOutput again = run_bench(args);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("is not empty"), std::string::npos) << again.err;
  const auto cut_file = dirs[1]->path() / "out" / "requests.jsonl";
  const std::vector<json> kept = lines_of(cut_file);
  {
    std::ofstream cut(cut_file, std::ios::trunc);
    for (std::size_t i = 0; i < 10; ++i) cut << kept[i].dump() << "\n";
  }
  args[1] = (merged_dir.path() / "cut").string();
  const BenchOutput refused = run_bench(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(cut_file.string() + " holds 10 requests of point 0 where its point "
                                                 "line counts " +
                             std::to_string(kept.size())),
            std::string::npos)
      << refused.err;
}

// The text that opens the chat of each measured request the engine received (warm-up, probe
// and calibration requests left out), sorted.
std::vector<std::string> chat_openings(SimEngine& engine) {
  std::vector<std::string> out;
  const json doc = json::parse(engine.get("/admin/requests"));
  for (const json& r : doc["requests"]) {
    const json body = json::parse(r["body"].get<std::string>());
    if (body["max_tokens"] == 1) continue;
    const std::string text = body["messages"][0]["content"];
    if (text.starts_with("Warmup request") || text.starts_with("Probe request. ")) continue;
    out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The (request, turn) of every saved request of the folders' runs, sorted.
std::vector<std::pair<std::uint64_t, std::uint64_t>> saved_places(
    const std::vector<std::filesystem::path>& folders) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& folder : folders) {
    for (const json& line : lines_of(folder / "requests.jsonl")) {
      out.emplace_back(line["request"].get<std::uint64_t>(), line["turn"].get<std::uint64_t>());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Chats of two turns: the schedule's 12 instants open 6 chats. The clients share those 6 and
// together send what a single client sends, each chat once.
TEST(Shards, ClientsShareTheChatsOfOneClient) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  const auto chat_job = [&](std::optional<json> shard) {
    json job = make_job(engine.base_url(), "balanced", "rate", 6);
    job["arrival"] = {{"rates", {40}}, {"requests", 12}};
    job["workload"] = {{"synthetic",
                        {{"input", {{"mean", 40}}}, {"output", {{"mean", 6}}}, {"turns", 2},
                         {"count", 6}}}};
    if (shard) job["shard"] = *shard;
    return job;
  };
  engine.reset();
  WorkDir single;
  auto args = bench_args(single, chat_job(std::nullopt));
  args.insert(args.end(), {"--output-dir", (single.path() / "out").string()});
  const BenchOutput run = run_bench(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> whole_texts = chat_openings(engine);
  const auto whole_places = saved_places({single.path() / "out"});
  ASSERT_EQ(whole_texts.size(), 12u);
  ASSERT_EQ(whole_places.size(), 12u);

  engine.reset();
  std::vector<std::unique_ptr<WorkDir>> dirs;
  for (const BenchOutput& out : run_shards(chr::system_clock::now() + kLead, dirs,
                                           [&](const json& shard) { return chat_job(shard); })) {
    ASSERT_EQ(out.status, 0) << out.err;
  }
  std::vector<std::filesystem::path> folders;
  for (const auto& dir : dirs) folders.push_back(dir->path() / "out");
  EXPECT_EQ(saved_places(folders), whole_places);
  EXPECT_EQ(chat_openings(engine), whole_texts);
}

// A container's first process (PID 1) ignores a signal whose action is the default: a client
// waiting for its epoch there still ends on SIGTERM (`podman stop`, `kubectl delete`), as it
// does anywhere else, and never waits out the epoch. Run in a PID namespace of its own, where
// the system allows one without privileges.
TEST(Shards, AClientWaitingForItsEpochAsTheFirstProcessEndsOnSigterm) {
  if (std::system("unshare -Urpf true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no PID namespace for an unprivileged process here (unshare -Urpf)";
  }
  SimEngine engine({"--no-delay"});
  constexpr auto kEpochAhead = chr::seconds(40);
  constexpr auto kSignalAfter = chr::seconds(12);  // warm-up and probe are long done by then
  WorkDir dir;
  const auto epoch = chr::time_point_cast<chr::milliseconds>(chr::system_clock::now() + kEpochAhead);
  const json shard = {{"index", 0}, {"count", 2}, {"startAt", job::rfc3339_ns(epoch)}};
  std::vector<std::string> args = {"-Urpf", "--kill-child", TAVRIN_BENCH_BINARY};
  for (const std::string& a : bench_args(dir, shard_job(engine.base_url(), shard))) args.push_back(a);
  std::future<void> signalled;
  SpawnControl control;
  control.on_start = [&](pid_t wrapper) {
    signalled = std::async(std::launch::async, [wrapper, kSignalAfter] {
      std::this_thread::sleep_for(kSignalAfter);
      // The client is the wrapper's one child: PID 1 of its namespace.
      std::ifstream children("/proc/" + std::to_string(wrapper) + "/task/" +
                             std::to_string(wrapper) + "/children");
      pid_t client = 0;
      if (children >> client) ::kill(client, SIGTERM);
    });
  };
  const auto start = chr::steady_clock::now();
  const BenchOutput run = run_program_controlled("/usr/bin/unshare", args, {}, control);
  signalled.get();
  const auto took = chr::steady_clock::now() - start;
  EXPECT_LT(took, kEpochAhead - chr::seconds(5)) << run.err;
  // It was waiting for the epoch: the rate phase had begun, no point was measured.
  EXPECT_EQ(line_kinds(run.lines),
            (std::vector<std::string>{"phase warmup", "phase probe", "phase rate"}))
      << run.out << run.err;
}

}  // namespace
}  // namespace tavrin::e2e
