// The engine's own metrics, read during a whole run against the simulated engine: the sampled
// series against what the engine is known to do, endpoints that fail, several replicas.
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

// Start of the engine-metrics notices on standard error. The tests count lines that begin with it,
// so a clean run expects zero and a failing endpoint exactly one.
constexpr const char* kMetricsLine = "[bench] engine metrics: ";

// Parses one JSON value per line. A missing file gives an empty result, because the stream does
// not open and the loop never runs; a malformed line throws and fails the test.
std::vector<json> metrics_lines(const std::filesystem::path& dir) {
  std::vector<json> out;
  std::ifstream in(dir / "engine-metrics.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Counts lines that begin with `start`, not occurrences: text in the middle of a line adds
// nothing, and a trailing carriage return from a terminal does no harm.
std::size_t count_lines(const std::string& text, const std::string& start) {
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.starts_with(start) ? 1 : 0;
  return n;
}

// A job of the given points, `requests` each, the engine read every `interval_ms`.
json points_job(const SimEngine& engine, std::vector<unsigned> concurrencies, unsigned requests,
                unsigned interval_ms) {
  json job = make_job(engine.base_url(), "balanced", std::nullopt, 1);
  job["concurrencies"] = concurrencies;
  job["requestsPerPoint"] = requests;
  job["metricsIntervalMs"] = interval_ms;
  return job;
}

// The simulated engine decodes at most 8 sequences a step: at 16, eight wait.
TEST(EngineMetrics, SampledRunningAndWaitingFollowTheEngine) {
  // The capacity of 8 is the same 8 as in the checks below; change them together.
  SimEngine engine({"--time-scale", "0.1", "--batch-capacity", "8"});
  WorkDir dir;
  const auto out = dir.path() / "out";
  // The points lie below, at and above the batch capacity. With 16 requests at concurrency 16, all
  // are sent at once: eight run while eight wait.
  std::vector<std::string> args = bench_args(dir, points_job(engine, {1, 8, 16}, 16, 40));
  args.insert(args.end(), {"--output-dir", out.string()});
  // The summary table is looked for in terminal output, and NO_COLOR keeps escape sequences out of
  // the cells that are split into words below.
  const BenchOutput run = run_bench_on_terminal(args, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count_lines(run.err, kMetricsLine), 0u) << run.err;

  const std::vector<json> lines = metrics_lines(out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front()["phase"], "before");
  EXPECT_EQ(lines.back()["phase"], "after");
  struct Seen {
    std::size_t reads = 0, at_concurrency = 0;
    double max_running = 0, max_waiting = 0;
  };
  std::map<unsigned, Seen> seen;
  // Below any real time, so a first read at 0 ms passes. Equal times are allowed as well.
  double last_t = -1;
  for (const json& l : lines) {
    EXPECT_EQ(l["url"], engine.base_url() + "/metrics");
    EXPECT_GE(l["t_ms"].get<double>(), last_t);
    last_t = l["t_ms"].get<double>();
    // Reads taken outside a point, such as the first and last, carry no concurrency and have no
    // expected load.
    if (!l.contains("concurrency")) continue;
    EXPECT_EQ(l["phase"], "ladder");
    const unsigned c = l["concurrency"];
    const double running = l["running"], waiting = l["waiting"];
    Seen& s = seen[c];
    ++s.reads;
    // A full batch is min(c, 8): 1 at concurrency 1, and 8 at both 8 and 16.
    s.at_concurrency += running == std::min(c, 8u) ? 1 : 0;
    s.max_running = std::max(s.max_running, running);
    s.max_waiting = std::max(s.max_waiting, waiting);
    EXPECT_LE(running, std::min(c, 8u)) << l.dump();
    // The client keeps at most c requests open, so the engine cannot hold more than that, running
    // and waiting together.
    EXPECT_LE(running + waiting, c) << l.dump();
    EXPECT_EQ(l["raw"]["vllm:num_requests_running"], running);
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [c, s] : seen) {
    SCOPED_TRACE("concurrency " + std::to_string(c));
    EXPECT_GE(s.reads, 3u);
    // A strict majority, since reads as a point fills or drains may see fewer: of 5 reads, 3 pass
    // (6 > 5) and 2 do not.
    EXPECT_GT(2 * s.at_concurrency, s.reads);  // a full batch most of the point
    EXPECT_EQ(s.max_running, std::min(c, 8u));
    if (c <= 8) {
      EXPECT_EQ(s.max_waiting, 0.0);
    }
  }
  EXPECT_EQ(seen[16].max_waiting, 8.0);
  // The last read counts every token the engine says it generated.
  EXPECT_EQ(lines.back()["raw"]["vllm:generation_tokens_total"], engine.stats()["tokens"]);
  // The summary's engine table, a row per point: at 16, eight waiting at the peak.
  const auto table = run.err.find("\r\nEngine metrics");
  ASSERT_NE(table, std::string::npos) << run.err;
  std::istringstream rows(run.err.substr(table));
  std::map<std::string, std::vector<std::string>> cells;
  for (std::string row; std::getline(rows, row);) {
    std::istringstream words(row);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Only rows of six words starting with "ladder" are points. They are keyed by concurrency, so
    // a repeated row would replace the earlier one; the carriage return counts as white space and
    // is dropped.
    if (w.size() == 6 && w[0] == "ladder") cells[w[1]] = w;
  }
  ASSERT_EQ(cells.size(), 3u) << run.err.substr(table);
  EXPECT_EQ(cells["1"][3], "0");
  EXPECT_EQ(cells["16"][3], "8");
  EXPECT_EQ(cells["16"][5], "0");  // the engine never preempts
}

struct FailingCase {
  const char* name;
  std::vector<std::string> engine_args;
  const char* path;  // of the metrics URL on the engine
  const char* said;  // in the one line on standard error
};

TEST(EngineMetrics, AnEndpointThatFailsIsSaidOnceAndTheRunGoesOn) {
  // The 30 ms in the first text equals the read interval given to points_job below, so the two
  // change together. The third path does answer, but with the JSON model list.
  const FailingCase cases[] = {
      {"hanging", {"--silent", "metrics"}, "/metrics", "no complete answer within 30 ms"},
      {"404", {}, "/no-metrics", "answered HTTP 404"},
      {"garbage", {}, "/v1/models", "answers no Prometheus metrics text"},
  };
  for (const FailingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> engine_args = c.engine_args;
    engine_args.insert(engine_args.end(), {"--time-scale", "0.1"});
    SimEngine engine(engine_args);
    WorkDir dir;
    const auto out = dir.path() / "out";
    json job = points_job(engine, {1, 4}, 12, 30);
    job["metricsUrls"] = {engine.base_url() + c.path};
    std::vector<std::string> args = bench_args(dir, job);
    args.insert(args.end(), {"--output-dir", out.string()});
    const BenchOutput run = run_bench(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(result_line(run)["status"], "ok");
    EXPECT_EQ(point_lines(run).size(), 2u);
    // Each endpoint fails on read after read across two points, yet the notice must not repeat.
    EXPECT_EQ(count_lines(run.err, kMetricsLine), 1u) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_TRUE(metrics_lines(out).empty());
  }
}

// Two replicas (the same engine twice here): a line each per read, and one of both together.
TEST(EngineMetrics, ReplicasAreKeptApartAndSummed) {
  SimEngine engine({"--time-scale", "0.1"});
  WorkDir dir;
  const auto out = dir.path() / "out";
  json job = points_job(engine, {4}, 12, 40);
  const std::string hostport = engine.base_url().substr(std::string("http://").size());
  // The same engine under two spellings, one with credentials, which must show up neither in the
  // saved URLs nor on standard error.
  job["metricsUrls"] = {engine.base_url() + "/metrics",
                        "http://user:secret@" + hostport + "/metrics"};
  std::vector<std::string> args = bench_args(dir, job);
  args.insert(args.end(), {"--output-dir", out.string()});
  const BenchOutput on = run_bench(args);
  ASSERT_EQ(on.status, 0) << on.err;

  // Lines of one read carry the identical t_ms, so the exact value works as the grouping key.
  std::map<double, std::vector<json>> rounds;
  for (const json& l : metrics_lines(out)) rounds[l["t_ms"].get<double>()].push_back(l);
  ASSERT_GE(rounds.size(), 3u);
  for (const auto& [t, round] : rounds) {
    SCOPED_TRACE(t);
    ASSERT_EQ(round.size(), 3u);
    std::map<std::string, json> by_url;
    for (const json& l : round) by_url[l["url"]] = l;
    ASSERT_TRUE(by_url.contains("*"));
    ASSERT_TRUE(by_url.contains("http://" + hostport + "/metrics"));  // credentials left out
    // The replicas are taken by position: without credentials their URLs are equal, so by_url
    // holds one entry for both and could not tell them apart.
    const json& a = round[0];
    const json& b = round[1];
    const json& both = by_url["*"];
    EXPECT_FALSE(both.contains("raw"));
    EXPECT_EQ(both["running"], a["running"].get<double>() + b["running"].get<double>());
    EXPECT_EQ(both["waiting"], a["waiting"].get<double>() + b["waiting"].get<double>());
    // Usage is a fraction, so it is averaged where the request counts are added: 0.2 and 0.4 give
    // 0.3, not 0.6.
    EXPECT_DOUBLE_EQ(both["kv_usage"].get<double>(),
                     (a["kv_usage"].get<double>() + b["kv_usage"].get<double>()) / 2);
  }
  EXPECT_EQ(on.err.find("secret"), std::string::npos);

  // Turned off: nothing read, nothing saved, and the same protocol lines.
  job["metricsIntervalMs"] = 0;
  // A fresh directory, so the file saved by the first run cannot be mistaken for one from this
  // run.
  const auto out_off = dir.path() / "off";
  args = bench_args(dir, job);
  args.insert(args.end(), {"--output-dir", out_off.string()});
  const BenchOutput off = run_bench(args);
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(std::filesystem::exists(out_off / "engine-metrics.jsonl"));
  // Only the kinds of lines are compared, because measured figures differ from run to run.
  EXPECT_EQ(line_kinds(off.lines), line_kinds(on.lines));
}

}  // namespace
}  // namespace tavrin::e2e
