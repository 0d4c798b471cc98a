// Workloads of the user's own, run whole against the simulated engine, which keeps every
// completion request's body: what reaches the engine is what the workload says.
#include <gtest/gtest.h>

#include <set>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

const std::string kExamples = TAVRIN_EXAMPLES_DIR;

// The user text a request carries: its prompt, or its last message's content.
std::string user_text(const json& body) {
  if (body.contains("prompt")) return body["prompt"];
  return body["messages"].back()["content"];
}

// The bodies the engine received, warm-up, probe and calibration requests (one token each) left
// out: the probe's text is the first request's led by words of its own.
std::vector<json> sent_bodies(SimEngine& engine) {
  const json doc = json::parse(engine.get("/admin/requests"));
  std::vector<json> out;
  for (const json& r : doc["requests"]) {
    json body = json::parse(r["body"].get<std::string>());
    const bool plain = body.contains("prompt") || body["messages"].back()["content"].is_string();
    const std::string text = body["max_tokens"] == 1 || !plain ? "" : user_text(body);
    const bool warmup = text.starts_with("Warmup request") || text.starts_with("Probe request. ");
    if (!warmup && body["max_tokens"] != 1) out.push_back(std::move(body));
  }
  return out;
}

BenchOutput run_workload(SimEngine& engine, const json& workload, unsigned max_parallel = 2) {
  engine.reset();
  WorkDir dir;
  json job = make_job(engine.base_url(), "balanced", "throughput", max_parallel);
  job["workload"] = workload;
  return run_bench(bench_args(dir, job));
}

TEST(Workloads, FilesReachTheEngineExactly) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  struct Case {
    json workload;
    std::set<std::string> texts;  // every user text the file holds
    std::string kind;
  };
  const std::vector<Case> cases = {
      {{{"file", kExamples + "/prompts.jsonl"}, {"format", "jsonl"}},
       {"Explain in two sentences why a kettle whistles when the water boils.",
        "Write a haiku about a lighthouse keeper who has lost the key to the lamp room.",
        "Why is the sum of the angles of a triangle 180 degrees?",
        "List five questions a gardener should ask before planting an apple tree.",
        "Translate into French: the train leaves at seven and arrives before noon.",
        "Summarise the rules of chess castling for a ten-year-old."},
       "jsonl"},
      {{{"file", kExamples + "/sharegpt.json"}, {"format", "sharegpt"}},
       {"I want to start walking to work. It is four kilometres each way. How long will it take "
        "me?",
        "My bread comes out dense and flat. What am I doing wrong?",
        "Why do stars twinkle but planets mostly do not?"},
       "sharegpt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const BenchOutput run = run_workload(engine, c.workload);
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> seen;
    for (const json& body : sent_bodies(engine)) {
      const std::string text = user_text(body);
      EXPECT_TRUE(c.texts.count(text)) << text;
      seen.insert(text);
    }
    EXPECT_EQ(seen, c.texts);
    const json result = result_line(run);
    ASSERT_FALSE(result.is_null());
    EXPECT_TRUE(result["bench_version"].get<std::string>().starts_with(c.kind + ":balanced@"));
    EXPECT_EQ(result["metrics"]["workload"]["kind"], c.kind);
    EXPECT_EQ(result["metrics"]["workload"]["hash16"],
              result["bench_version"].get<std::string>().substr(c.kind.size() + 10));
  }
}

TEST(Workloads, SyntheticLengthsAndSharedPrefixes) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  const json workload = {
      {"synthetic",
       {{"input", {{"mean", 600}, {"stddev", 80}, {"min", 300}, {"max", 900}}},
        {"output", {{"mean", 8}}},
        {"prefix", {{"groups", 3}, {"tokens", 200}}},
        {"count", 60}}}};
  const BenchOutput run = run_workload(engine, workload);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("[bench] prompt lengths sized with the engine's usage.prompt_tokens"),
            std::string::npos)
      << run.err;
  const std::vector<json> points = point_lines(run);
  ASSERT_FALSE(points.empty());
  for (const json& p : points) {
    const json& lengths = p["summary"]["input_tokens"];
    ASSERT_TRUE(lengths.is_object()) << p.dump();
    EXPECT_GT(lengths["requests"].get<int>(), 0);
    EXPECT_LE(lengths["error_pct_max"].get<double>(), 5.0);
  }
  // The engine counts four characters a token: 200 tokens of prefix are 800 characters.
  std::set<std::string> prefixes;
  for (const json& body : sent_bodies(engine)) {
    const std::string prompt = body["prompt"];
    if (prompt.size() >= 800) prefixes.insert(prompt.substr(0, 800));
  }
  EXPECT_EQ(prefixes.size(), 3u);
  const json result = result_line(run);
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["metrics"]["workload"]["calibration"]["source"], "usage.prompt_tokens");
}

// On chat and on the Messages API (whose prompt lengths are sized with its own counts too).
TEST(Workloads, LaterTurnsCarryTheEnginesReplies) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  for (const char* api : {"chat", "messages"}) {
    SCOPED_TRACE(api);
    const json workload = {{"synthetic",
                            {{"input", {{"mean", 40}}},
                             {"output", {{"mean", 6}}},
                             {"turns", 3},
                             {"count", 5}}},
                           {"api", api}};
    const BenchOutput run = run_workload(engine, workload, 1);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("[bench] prompt lengths sized with the engine's usage.prompt_tokens"),
              std::string::npos)
        << run.err;
    const json requests = json::parse(engine.get("/admin/requests"))["requests"];
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["path"],
              std::string(api) == "chat" ? "/v1/chat/completions" : "/v1/messages");
    // The simulated engine's reply of six tokens.
    const std::string reply = " the engine streams tokens at a";
    std::size_t third_turns = 0;
    for (const json& body : sent_bodies(engine)) {
      const json& m = body["messages"];
      ASSERT_EQ(m.size() % 2, 1u);
      for (std::size_t k = 1; k < m.size(); k += 2) {
        EXPECT_EQ(m[k]["role"], "assistant");
        EXPECT_EQ(m[k]["content"], reply);
      }
      if (m.size() == 5) ++third_turns;
    }
    EXPECT_GT(third_turns, 0u);
    for (const json& p : point_lines(run)) {
      const json& turns = p["summary"]["turns"];
      ASSERT_EQ(turns.size(), 3u) << p.dump();
      EXPECT_EQ(turns[2]["turn"], 3);
      EXPECT_GT(turns[2]["prompt_tokens_mean"].get<double>(),
                turns[0]["prompt_tokens_mean"].get<double>());
    }
  }
}

// At a rate, each chat's first turn keeps the schedule and its later turns follow its replies.
TEST(Workloads, ChatsAtARate) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  WorkDir dir;
  json job = make_job(engine.base_url(), "balanced", "rate", 2);
  job["arrival"] = {{"rates", {40}}, {"requests", 12}, {"maxInFlight", 2}};
  job["workload"] = {{"synthetic",
                      {{"input", {{"mean", 40}}},
                       {"output", {{"mean", 6}}},
                       {"turns", 3},
                       {"count", 4}}}};
  const BenchOutput run = run_bench(bench_args(dir, job));
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t later_turns = 0;
  for (const json& body : sent_bodies(engine)) later_turns += body["messages"].size() > 1;
  EXPECT_EQ(later_turns, 8u);  // four chats of three turns
  const std::vector<json> points = point_lines(run);
  ASSERT_EQ(points.size(), 1u);
  const json& p = points[0];
  EXPECT_EQ(p["phase"], "rate");
  EXPECT_EQ(p["offered_rps"], 40);
  EXPECT_EQ(p["summary"]["completed"], 12);
  ASSERT_EQ(p["summary"]["turns"].size(), 3u) << p.dump();
  EXPECT_TRUE(p["summary"]["send_lag_ms"]["p99"].is_number()) << p.dump();
}

// A trace under the rate objective is its own schedule: every line goes out at its scaled
// timestamp with its output length. The engine's own arrival records are the judge: each
// request reaches it within 2 ms of its instant, once the send lag the harness reports for it is
// counted (on a busy machine the client may be late, but never without saying so), and the
// typical request is on time without that allowance.
TEST(Workloads, TraceIsReplayedAtItsTimestamps) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  WorkDir dir;
  json job = make_job(engine.base_url(), "balanced", "rate", 4);
  job["workload"] = {{"file", kExamples + "/trace.jsonl"}, {"format", "trace"}, {"timeScale", 0.5}};
  auto args = bench_args(dir, job);
  args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
  const BenchOutput run = run_bench(args);
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<double> due_ms;
  std::vector<unsigned> outputs;
  std::ifstream file(kExamples + "/trace.jsonl");
  for (std::string line; std::getline(file, line);) {
    const json t = json::parse(line);
    due_ms.push_back(t["timestamp"].get<double>() * 0.5);
    outputs.push_back(t["output_length"]);
  }
  // The harness's view, in the order the requests left: scheduled instant and send lag.
  std::vector<std::pair<double, double>> sent;
  std::ifstream saved(dir.path() / "out" / "requests.jsonl");
  for (std::string line; std::getline(saved, line);) {
    const json r = json::parse(line);
    sent.emplace_back(r["scheduled_ms"].get<double>(), r["send_lag_ms"].get<double>());
  }
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) {
    return a.first + a.second < b.first + b.second;
  });
  ASSERT_EQ(sent.size(), due_ms.size());
  // The point's requests are the last ones the engine saw (the probe came before them).
  const json doc = json::parse(engine.get("/admin/requests"));
  const json& seen = doc["requests"];
  ASSERT_GE(seen.size(), due_ms.size());
  std::vector<double> arrived_ms;
  std::vector<unsigned> asked;
  for (std::size_t i = seen.size() - due_ms.size(); i < seen.size(); ++i) {
    arrived_ms.push_back(seen[i]["arrival_ms"]);
    asked.push_back(json::parse(seen[i]["body"].get<std::string>())["max_tokens"]);
  }
  // Two lines due at one instant may reach the engine in either order.
  std::sort(asked.begin(), asked.end());
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(asked, outputs);
  std::vector<double> late_ms;  // arrival after the instant, the first arrival taken as 0
  for (std::size_t i = 0; i < due_ms.size(); ++i) {
    const auto [scheduled, lag] = sent[i];
    EXPECT_DOUBLE_EQ(scheduled, due_ms[i] - due_ms[0]);
    const double late = arrived_ms[i] - arrived_ms[0] - scheduled;
    EXPECT_NEAR(late, lag - sent[0].second, 2.0) << "line " << i + 1;
    late_ms.push_back(std::abs(late));
  }
  std::sort(late_ms.begin(), late_ms.end());
  EXPECT_LT(late_ms[late_ms.size() / 2], 2.0);

  const std::vector<json> points = point_lines(run);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["phase"], "rate");
  EXPECT_NEAR(points[0]["offered_rps"].get<double>(), 15 / 0.585, 1e-6);
  EXPECT_EQ(points[0]["summary"]["completed"], 16);
  const json result = result_line(run);
  EXPECT_TRUE(result["bench_version"].get<std::string>().starts_with("trace:")) << result.dump();
}

TEST(Workloads, SameJobTwiceSendsTheSameBytesInOrder) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  const json workload = {{"synthetic",
                          {{"input", {{"mean", 120}, {"stddev", 30}, {"min", 20}}},
                           {"output", {{"mean", 4}, {"stddev", 2}, {"min", 1}}},
                           {"prefix", {{"groups", 2}, {"tokens", 10}}},
                           {"count", 30}}}};
  std::vector<std::vector<std::string>> sent(2);
  for (auto& bodies : sent) {
    const BenchOutput run = run_workload(engine, workload, 1);
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = json::parse(engine.get("/admin/requests"));
    for (const json& r : doc["requests"]) bodies.push_back(r["body"]);
  }
  EXPECT_GT(sent[0].size(), 30u);
  EXPECT_EQ(sent[0], sent[1]);
}

// Synthetic prompts never hit an engine's prefix cache by accident: a run of fresh prompts
// finds nothing in it. The same job again (the same seed) is served from the cache, and the
// run says so once and marks its points; another seed is fresh again.
TEST(Workloads, PrefixCacheHitsOnDistinctPromptsAreSaid) {
  SimEngine engine({"--prefix-cache", "--base-step-ms", "2"});
  constexpr const char* kNotice = "[bench] the engine served ";
  const auto run_with_seed = [&](unsigned seed) {
    WorkDir dir;
    json job = make_job(engine.base_url(), "balanced", std::nullopt, 2);
    job["concurrencies"] = {1, 2};
    job["requestsPerPoint"] = 12;
    job["metricsIntervalMs"] = 50;
    job["workload"] = {{"synthetic",
                        {{"input", {{"mean", 256}}}, {"output", {{"mean", 16}}}, {"seed", seed}}}};
    return run_bench(bench_args(dir, job));
  };
  const auto hit_rates = [](const BenchOutput& run) {
    std::vector<double> rates;
    for (const json& p : point_lines(run)) {
      EXPECT_TRUE(p["summary"].contains("prefix_cache_hit_rate")) << p.dump();
      rates.push_back(p["summary"].value("prefix_cache_hit_rate", -1.0));
    }
    return rates;
  };
  const BenchOutput fresh = run_with_seed(1);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err.find(kNotice), std::string::npos) << fresh.err;
  for (double r : hit_rates(fresh)) EXPECT_LT(r, 0.02);

  const BenchOutput again = run_with_seed(1);
  ASSERT_EQ(again.status, 0) << again.err;
  const std::size_t at = again.err.find(kNotice);
  ASSERT_NE(at, std::string::npos) << again.err;
  EXPECT_EQ(again.err.find(kNotice, at + 1), std::string::npos) << "said once";
  const std::string line = again.err.substr(at, again.err.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(
      " % of prompt tokens from its cache: TTFT includes cache hits; give another --seed or turn "
      "the engine's prefix cache off"))
      << line;
  for (double r : hit_rates(again)) EXPECT_GT(r, 0.9);

  const BenchOutput other = run_with_seed(2);
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err.find(kNotice), std::string::npos) << other.err;
}

TEST(Workloads, BadWorkloadEndsTheRunNamingTheLine) {
  WorkDir dir;
  const std::string path = dir.write("bad.jsonl", "{\"prompt\":\"ok\"}\n{\"prompt\":7}\n");
  json job = make_job("http://127.0.0.1:1", "balanced", std::nullopt, 1);
  job["workload"] = {{"file", path}, {"format", "jsonl"}};
  const BenchOutput run = run_bench(bench_args(dir, job));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(run.err, "[bench] harness failure: workload error: " + path +
                         " line 2: \"prompt\" must be a non-empty string\n");
}

}  // namespace
}  // namespace tavrin::e2e
