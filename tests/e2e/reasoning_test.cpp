// Runs against a simulated engine that thinks before it answers: the first answer is measured
// apart, saved and shown; the job's own request fields and headers reach the engine; a run that
// sees no reasoning writes what it always wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

const std::string kExamples = TAVRIN_EXAMPLES_DIR;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

struct Saved {
  BenchOutput run;
  std::vector<json> requests;
  std::string csv;
};

Saved run_saved(SimEngine& engine, const json& job_extra) {
  engine.reset();
  WorkDir dir;
  json job = make_job(engine.base_url(), "balanced", "throughput", 2);
  job.update(job_extra);
  std::vector<std::string> args = bench_args(dir, job);
  args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
  Saved s;
  s.run = run_bench(args);
  s.requests = json_lines(read_file(dir.path() / "out" / "requests.jsonl"));
  s.csv = read_file(dir.path() / "out" / "points.csv");
  return s;
}

json prompts(std::string_view api) {
  return {{"file", kExamples + "/prompts.jsonl"}, {"format", "jsonl"}, {"api", api}};
}

TEST(ReasoningRuns, ThinkingRepliesAreMeasuredAndShownApart) {
  SimEngine engine({"--no-delay", "--reasoning-tokens", "8"});
  for (const char* api : {"chat", "responses", "messages"}) {
    SCOPED_TRACE(api);
    const Saved s = run_saved(engine, {{"workload", prompts(api)}});
    ASSERT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_EQ(result_line(s.run)["status"], "ok");
    for (const json& p : point_lines(s.run)) {
      const json& summary = p["summary"];
      EXPECT_EQ(summary["failure_counts"], json::object()) << p.dump();
      EXPECT_EQ(summary["mean_reasoning_tokens"], 8.0) << p.dump();
      EXPECT_TRUE(summary["p99_ttfa_ms"].is_number()) << p.dump();
    }
    ASSERT_FALSE(s.requests.empty());
    for (const json& r : s.requests) {
      EXPECT_EQ(r["reasoning_tokens"], 8) << r.dump();
      EXPECT_EQ(r["answer_tokens"].get<int>() + 8, r["output_tokens"].get<int>()) << r.dump();
      EXPECT_GE(r["ttfa_ms"].get<double>(), r["ttft_ms"].get<double>()) << r.dump();
    }
    // The answer's columns, then (a workload of the user's own) the engine's prompt rates.
    EXPECT_NE(s.csv.find(",ttfa_p50_ms,ttfa_p99_ms,reasoning_tokens_mean,prompt_tok_s,"
                         "prompt_output_tok_s\r\n"),
              std::string::npos);
  }
}

// A model that spends every token thinking (it never closes its thinking block) is measured,
// not disqualified: the probe and every request complete, with no first answer.
TEST(ReasoningRuns, ThinkingOnlyRepliesAreNotEmpty) {
  SimEngine engine({"--no-delay", "--reasoning-tokens", "100000"});
  const Saved s = run_saved(engine, {{"workload", prompts("chat")}});
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_EQ(result_line(s.run)["status"], "ok") << s.run.err;
  for (const json& r : s.requests) {
    EXPECT_TRUE(r["failure_reason"].is_null()) << r.dump();
    EXPECT_TRUE(r["ttfa_ms"].is_null()) << r.dump();
    EXPECT_EQ(r["reasoning_tokens"], r["output_tokens"]) << r.dump();
  }
}

TEST(ReasoningRuns, OwnFieldsAndHeadersReachTheEngineAndNameTheWorkload) {
  SimEngine engine({"--no-delay", "--record-bodies"});
  const json extra = {{"workload", prompts("responses")},
                      {"requestFields", {{"reasoning_effort", "low"}, {"top_p", 0.95}}},
                      {"requestHeaders", {{"X-Tenant", "tenant-blue-7"}}}};
  const Saved s = run_saved(engine, extra);
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  const json doc = json::parse(engine.get("/admin/requests"));
  ASSERT_FALSE(doc["requests"].empty());
  for (const json& r : doc["requests"]) {
    EXPECT_EQ(r["path"], "/v1/responses");
    const json body = json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body["reasoning_effort"], "low");
    EXPECT_EQ(body["top_p"], 0.95);
    EXPECT_TRUE(body.contains("max_output_tokens"));
    EXPECT_EQ(r["headers"]["x-tenant"], "tenant-blue-7");
  }
  const json result = result_line(s.run);
  const std::string version = result["bench_version"];
  EXPECT_TRUE(version.starts_with("custom:jsonl:balanced@")) << version;
  EXPECT_NE(version.find("+request@"), std::string::npos) << version;
  EXPECT_EQ(result["metrics"]["workload"]["request"]["header_names"], json::array({"X-Tenant"}));
  EXPECT_EQ(s.run.out.find("tenant-blue-7"), std::string::npos);
}

// A Messages API run: every request (probe and warm-up too) goes to /v1/messages with the
// API's version and the key both ways, and the key is written nowhere.
TEST(ReasoningRuns, MessagesApiRunCarriesItsHeaders) {
  const std::string key = "sk-messages-key-1234";
  SimEngine engine({"--no-delay", "--record-bodies", "--api-key", key});
  engine.reset();
  WorkDir dir;
  json job = make_job(engine.base_url(), "balanced", "throughput", 2);
  job["workload"] = prompts("messages");
  std::vector<std::string> args = bench_args(dir, job);
  args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
  const BenchOutput run = run_bench(args, {{"OPENAI_API_KEY", key}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(result_line(run)["status"], "ok");
  const json doc = json::parse(engine.get("/admin/requests"));
  ASSERT_FALSE(doc["requests"].empty());
  for (const json& r : doc["requests"]) {
    EXPECT_EQ(r["path"], "/v1/messages");
    EXPECT_EQ(r["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_EQ(r["headers"]["x-api-key"], key);
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + key);
    const json body = json::parse(r["body"].get<std::string>());
    EXPECT_TRUE(body["max_tokens"].is_number());
    EXPECT_TRUE(body["messages"].is_array());
    EXPECT_FALSE(body.contains("stream_options"));
  }
  EXPECT_EQ(run.out.find(key), std::string::npos);
  EXPECT_EQ(run.err.find(key), std::string::npos);
}

// Without reasoning or tool calls nothing new is written: no figure, no field, no column.
TEST(ReasoningRuns, PlainRepliesWriteWhatTheyAlwaysWrote) {
  SimEngine engine({"--no-delay"});
  const Saved s = run_saved(engine, {{"workload", prompts("chat")}});
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  EXPECT_EQ(s.run.out.find("ttfa"), std::string::npos);
  EXPECT_EQ(s.run.out.find("reasoning"), std::string::npos);
  for (const json& r : s.requests) {
    EXPECT_FALSE(r.contains("ttfa_ms")) << r.dump();
    EXPECT_FALSE(r.contains("reasoning_tokens")) << r.dump();
  }
  EXPECT_EQ(s.csv.find("ttfa"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::e2e
