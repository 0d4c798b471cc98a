// Workloads of the user's own, run whole against the simulated engine, which keeps every
// completion request's body: what reaches the engine is what the workload says.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

const std::string kExamples = TAVRIN_EXAMPLES_DIR;

// The bodies the engine received, warm-up and calibration requests (one token each) left out.
std::vector<json> sent_bodies(SimEngine& engine) {
  const json doc = json::parse(engine.get("/admin/requests"));
  std::vector<json> out;
  for (const json& r : doc["requests"]) {
    json body = json::parse(r["body"].get<std::string>());
    const bool warmup = body.contains("prompt") && body["prompt"].is_string() &&
                        body["prompt"].get<std::string>().starts_with("Warmup request");
    if (!warmup && body["max_tokens"] != 1) out.push_back(std::move(body));
  }
  return out;
}

// The user text a request carries: its prompt, or its last message's content.
std::string user_text(const json& body) {
  if (body.contains("prompt")) return body["prompt"];
  return body["messages"].back()["content"];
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

TEST(Workloads, LaterTurnsCarryTheEnginesReplies) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  const json workload = {{"synthetic",
                          {{"input", {{"mean", 40}}},
                           {"output", {{"mean", 6}}},
                           {"turns", 3},
                           {"count", 5}}}};
  const BenchOutput run = run_workload(engine, workload, 1);
  ASSERT_EQ(run.status, 0) << run.err;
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
