// Prints the send lag (sent minus scheduled) of one rate load sent by one tavrin-bench process
// and by three shard processes from one epoch, against the simulated engine on this machine
// (one content event per request, no model delays: the clients' pacing is what shows), and
// the rate and spread the engine recorded each way. The shards' figures are those of the
// merged folder (every request of the three), and each shard's own.
//
// Usage: bench_shards [rate=R] [seconds=S] [shards=N]   (defaults 2000 req/s, 10 s, 3)
//
// With "memory": the peak resident memory of one client sending a whole rate job against
// that of one shard of it alone (shard 0 of N), each with its output folder:
//        bench_shards memory [requests=R] [shards=N] [rate=X] [profile=P]
//        (defaults 10,000 requests, 4 shards, 1000 req/s, balanced). A shard that builds only
//        its share of the requests stays well under the one client.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "arrival/arrival.h"
#include "e2e/bench_process.h"
#include "job/job.h"
#include "support/sim_engine.h"

namespace {

using namespace tavrin::e2e;
using tavrin::testing::SimEngine;
namespace chr = std::chrono;
namespace arrival = tavrin::arrival;

json rate_job(const std::string& base_url, double rate, double seconds) {
  json job = make_job(base_url, "balanced", "rate", 256);
  job["arrival"] = {{"rates", {rate}}, {"requests", static_cast<int>(rate * seconds)}};
  return job;
}

json point_of(const std::filesystem::path& run_file) {
  std::ifstream in(run_file);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line);
    if (j.value("event", "") == "point") return j;
  }
  return nullptr;
}

void print_point(const char* who, const json& p) {
  if (p.is_null()) {
    std::printf("%-14s no point line\n", who);
    return;
  }
  const json& lag = p["summary"]["send_lag_ms"];
  std::printf("%-14s requests %6d  achieved %9.2f req/s  send lag ms p50 %7.3f p99 %7.3f max "
              "%8.3f  client_behind %s  process_cpu %.2f\n",
              who, p["num_prompts"].get<int>(), p.value("achieved_rps", 0.0),
              lag.value("p50", -1.0), lag.value("p99", -1.0), lag.value("max", -1.0),
              p["summary"].value("client_behind", false) ? "yes" : "no",
              p["summary"]["host"].value("process_cpu", -1.0));
}

void print_engine(SimEngine& engine, std::size_t n) {
  auto at = engine.stats()["arrivals_ms"].get<std::vector<double>>();
  std::sort(at.begin(), at.end());
  if (at.size() > n) at.erase(at.begin(), at.end() - static_cast<std::ptrdiff_t>(n));
  for (double& v : at) v /= 1000.0;
  std::printf("%-14s arrivals %6zu  rate %9.2f req/s  gap cv %.3f\n", "  engine", at.size(),
              arrival::instants_rate(at).value_or(0), arrival::gap_cv(at).value_or(0));
}

// The memory figures: one client with the whole job, then shard 0 of `shards` of it alone.
int memory_main(int argc, char** argv) {
  double rate = 1000;
  int requests = 10000, shards = 4;
  std::string profile = "balanced";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("rate=", 0) == 0) rate = std::atof(a.c_str() + 5);
    if (a.rfind("requests=", 0) == 0) requests = std::atoi(a.c_str() + 9);
    if (a.rfind("shards=", 0) == 0) shards = std::atoi(a.c_str() + 7);
    if (a.rfind("profile=", 0) == 0) profile = a.substr(8);
  }
  SimEngine engine({"--no-delay", "--tokens-per-event", "256"});
  const auto job_of = [&] {
    json job = make_job(engine.base_url(), profile, "rate", 256);
    job["arrival"] = {{"rates", {rate}}, {"requests", requests}};
    return job;
  };
  const auto report = [](const char* who, const BenchOutput& run, const std::filesystem::path& run_file) {
    if (run.status != 0) std::fprintf(stderr, "%s", run.err.c_str());
    const json p = point_of(run_file);
    std::printf("%-22s peak RSS %8.1f MiB  requests sent %6d  status %d\n", who,
                static_cast<double>(run.max_rss_kib) / 1024.0,
                p.is_null() ? -1 : p["num_prompts"].get<int>(), run.status);
  };
  std::printf("a rate job of %d requests at %.0f req/s, profile %s\n", requests, rate,
              profile.c_str());
  {
    WorkDir dir;
    auto args = bench_args(dir, job_of());
    args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
    report("  one client", run_bench(args), dir.path() / "out" / "run.jsonl");
  }
  {
    engine.reset();
    WorkDir dir;
    json job = job_of();
    const auto epoch = chr::time_point_cast<chr::milliseconds>(chr::system_clock::now() +
                                                               chr::seconds(5));
    job["shard"] = {{"index", 0}, {"count", shards}, {"startAt", tavrin::job::rfc3339_ns(epoch)}};
    auto args = bench_args(dir, job);
    args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
    const std::string who = "  shard 0 of " + std::to_string(shards);
    report(who.c_str(), run_bench(args), dir.path() / "out" / "run.jsonl");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") return memory_main(argc - 1, argv + 1);
  double rate = 2000, seconds = 10;
  int shards = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("rate=", 0) == 0) rate = std::atof(a.c_str() + 5);
    if (a.rfind("seconds=", 0) == 0) seconds = std::atof(a.c_str() + 8);
    if (a.rfind("shards=", 0) == 0) shards = std::atoi(a.c_str() + 7);
  }
  SimEngine engine({"--no-delay", "--tokens-per-event", "256"});
  const auto n = static_cast<std::size_t>(rate * seconds);

  {
    WorkDir dir;
    auto args = bench_args(dir, rate_job(engine.base_url(), rate, seconds));
    args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
    engine.reset();
    const BenchOutput run = run_bench(args);
    if (run.status != 0) std::fprintf(stderr, "%s", run.err.c_str());
    std::printf("one client at %.0f req/s for %.0f s\n", rate, seconds);
    print_point("  client", point_of(dir.path() / "out" / "run.jsonl"));
    print_engine(engine, n);
  }

  engine.reset();
  const auto epoch = chr::time_point_cast<chr::milliseconds>(chr::system_clock::now() +
                                                             chr::seconds(2 + shards));
  std::vector<std::unique_ptr<WorkDir>> dirs;
  std::vector<std::future<BenchOutput>> runs;
  for (int i = 0; i < shards; ++i) {
    dirs.push_back(std::make_unique<WorkDir>());
    json job = rate_job(engine.base_url(), rate, seconds);
    job["shard"] = {{"index", i}, {"count", shards}, {"startAt", tavrin::job::rfc3339_ns(epoch)}};
    auto args = bench_args(*dirs.back(), job);
    args.insert(args.end(), {"--output-dir", (dirs.back()->path() / "out").string()});
    runs.push_back(std::async(std::launch::async, [args] { return run_bench(args); }));
  }
  std::vector<std::string> merge_args{"merge", (dirs.front()->path() / "merged").string()};
  for (auto& r : runs) {
    const BenchOutput out = r.get();
    if (out.status != 0) std::fprintf(stderr, "%s", out.err.c_str());
  }
  std::printf("%d shards at %.0f req/s in total for %.0f s\n", shards, rate, seconds);
  for (int i = 0; i < shards; ++i) {
    merge_args.push_back((dirs[i]->path() / "out").string());
    const std::string who = "  shard " + std::to_string(i);
    print_point(who.c_str(), point_of(dirs[i]->path() / "out" / "run.jsonl"));
  }
  const BenchOutput merged = run_bench(merge_args);
  if (merged.status != 0) std::fprintf(stderr, "%s", merged.err.c_str());
  print_point("  merged", point_of(dirs.front()->path() / "merged" / "run.jsonl"));
  print_engine(engine, n);
  return 0;
}
