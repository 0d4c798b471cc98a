// Runs that end although the engine holds a wait open, and engine text that reaches standard
// error without forging lines or driving the terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;
using Kinds = std::vector<std::string>;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(BoundedWaits, HungMetricsLeavesTheCapacityInputsNullAndTheRunOk) {
  SimEngine engine({"--no-delay", "--silent", "metrics"});
  WorkDir dir;
  const auto run = run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 1)),
                             {{"TAVRIN_CAPACITY_GET_MS", "500"}});
  EXPECT_EQ(run.status, 0) << run.err;
  const json result = result_line(run);
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["status"], "ok");
  const json& capacity = result["metrics"]["capacity"];
  EXPECT_TRUE(capacity["inputs"]["num_gpu_blocks"].is_null());
  EXPECT_TRUE(capacity["inputs"]["block_size"].is_null());
  // The model list still answered.
  EXPECT_EQ(capacity["inputs"]["max_model_len"], 8192.0);
  EXPECT_TRUE(capacity["kv_tokens"].is_null());
  EXPECT_TRUE(result["columns"]["kv_capacity"].is_null());
  EXPECT_EQ(count(run.err,
                  "[bench] capacity: GET /metrics no complete answer within 0.5 s; its inputs "
                  "are null\n"),
            1u)
      << run.err;
}

// An engine that takes every request and answers none: the warm-up gives up at the first
// request, the probe times out at the profile's cap, and the recipe is disqualified.
TEST(BoundedWaits, SilentEngineEndsTheRunWithTheCauseNamed) {
  SimEngine engine({"--silent", "all"});
  WorkDir dir;
  const auto run = run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 4)),
                             {{"TAVRIN_NO_ANSWER_MS", "500"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(line_kinds(run.lines), (Kinds{"phase warmup", "phase probe", "result disqualified"}));
  const std::string warmup_line = "[bench] warm-up: no first token from the engine within ";
  ASSERT_EQ(count(run.err, warmup_line), 1u) << run.err;
  EXPECT_LT(run.err.find(warmup_line), run.err.find("[bench] probe request failed")) << run.err;
  EXPECT_EQ(count(run.err, " s of a request; the rest of the warm-up is skipped\n"), 1u);
  EXPECT_EQ(count(run.err, "[bench] probe request failed: \"first_token_timeout\"\n"), 1u);
  EXPECT_EQ(count(run.err,
                  "[bench] recipe disqualified: TTFT > 10000 ms exceeds the 10000 ms "
                  "cap for profile balanced\n"),
            1u);
}

TEST(EngineText, CannotForgeALineOrDriveTheTerminal) {
  SimEngine engine({"--no-delay"});
  json faults = json::array();
  for (int i = 0; i < 5; ++i) faults.push_back(json::object());  // the warm-up
  faults.push_back({{"status", 500}, {"body", "boom\n[bench] forged \x1b[31mred\x1b[0m\x7f\r\n"}});
  engine.push_faults(faults);
  WorkDir dir;
  const auto run =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 4)));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(count(run.err, "\n[bench] forged"), 0u) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  const std::string line =
      "[bench] harness failure: engine produced no measurable response: probe request failed "
      "with HTTP 500: boom\\n[bench] forged \\x1b[31mred\\x1b[0m\\x7f\n";
  ASSERT_GE(run.err.size(), line.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
}

// An engine (behind a gateway that echoes what it was sent) lists the Authorization value among
// its models and writes the key back in its error bodies: plain, JSON-escaped, split by markup
// and cut. No piece of it reaches any output or saved file.
TEST(EngineText, NeverShowsTheKeyInAnyForm) {
  const std::string key = "sk-live-Zq8vR2pX7mKw4tYb9nLcHd3J";
  SimEngine engine({"--no-delay", "--api-key", key, "--model", "Bearer " + key});
  const std::string escaped = "sk\\u002dlive\\u002dZq8vR2pX7mKw4tYb9nLcHd3J";
  json faults = json::array();
  faults.push_back({{"status", 500}, {"body", "<html><title>bad key sk-live-Zq8vR<b></b>2pX7mKw4tYb9nLcHd3J</title>"}});
  faults.push_back({{"status", 502}, {"body", "{\"error\": \"bad key " + escaped + "\"}"}});
  faults.push_back({{"status", 503}, {"body", std::string(190, 'x') + key}});
  faults.push_back({{"status", 504}, {"body", "no " + key + "<br>" + escaped}});
  faults.push_back({{"status", 429}, {"body", "<p>try sk-live-Zq8vR2p<i></i>X7mKw4tYb9nLcHd3J</p>"}});
  faults.push_back({{"status", 500}, {"body", "{\"error\": \"" + escaped + " " + key + "\"}"}});
  engine.push_faults(faults);
  WorkDir dir;
  auto args = bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 4));
  args.insert(args.end(), {"--output-dir", (dir.path() / "out").string()});
  const auto run = run_bench(args, {{"OPENAI_API_KEY", key}});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("[bench] the engine does not list the model"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("probe request failed with HTTP 500"), std::string::npos) << run.err;
  std::string saved;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "out")) {
    std::ifstream in(entry.path());
    saved.append(std::istreambuf_iterator<char>(in), {});
  }
  for (std::size_t i = 0; i + 8 <= key.size(); ++i) {
    const std::string piece = key.substr(i, 8);
    EXPECT_EQ(run.err.find(piece), std::string::npos) << piece << " in " << run.err;
    EXPECT_EQ(run.out.find(piece), std::string::npos) << piece << " in " << run.out;
    EXPECT_EQ(saved.find(piece), std::string::npos) << piece << " in " << saved;
  }
}

}  // namespace
}  // namespace tavrin::e2e
