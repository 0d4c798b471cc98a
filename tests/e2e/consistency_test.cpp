// A serving run against a batching engine with a knee, its result line checked against the
// points it wrote, the engine's own metrics and model list, and itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "e2e/oracle.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;

constexpr unsigned kMaxParallel = 512;

double round2(double v) {
  return std::round(v * 100.0) / 100.0;
}
double round4(double v) {
  return std::round(v * 10000.0) / 10000.0;
}

bool slo_holds(const json& stats) {
  return stats["p99_ttft_ms"].get<double>() <= 1000.0 && stats["p99_tpot_ms"].get<double>() <= 50.0;
}

bool goodput_eligible(const json& point) {
  const json& s = point["result"];
  const unsigned n = point["num_prompts"];
  return point["concurrency"] >= 2 && n >= 100 && s["good"].is_number_unsigned() &&
         s["request_goodput"].is_number() && s["good"].get<unsigned>() <= n &&
         s["good"].get<double>() / n >= 0.99;
}

// The label's value on the engine's cache metric line.
double cache_label(const std::string& metrics, const std::string& label) {
  std::smatch m;
  const std::regex line_re("(^|\n)vllm:cache_config_info\\{(?:[^\n]*,)?" + label +
                           "=\"([0-9.]+)\"");
  if (!std::regex_search(metrics, m, line_re)) return -1;
  return std::stod(m[2]);
}

// The next concurrency the bisection should try after `points`, when any.
std::optional<unsigned> next_bisection(const std::vector<json>& points) {
  std::optional<unsigned> lo;
  for (const json& p : points) {
    if (slo_holds(p["result"])) lo = std::max(lo.value_or(0), p["concurrency"].get<unsigned>());
  }
  if (!lo) return std::nullopt;
  std::optional<unsigned> hi;
  for (const json& p : points) {
    const unsigned c = p["concurrency"];
    if (!slo_holds(p["result"]) && c > *lo) hi = std::min(hi.value_or(c), c);
  }
  if (!hi || *hi - *lo <= 1) return std::nullopt;
  const unsigned mid = (*lo + *hi) / 2;
  for (const json& p : points) {
    if (p["concurrency"] == mid) return std::nullopt;
  }
  return mid;
}

// One finished serving run and its result line.
struct ServingRun {
  BenchOutput output;
  json result;
  std::vector<json> ladder;  // the blob's ladder and bisection points

  std::vector<json> lines_of_phase(const std::string& phase) const {
    std::vector<json> out;
    for (const json& line : point_lines(output)) {
      if (line["phase"] == phase) out.push_back(line);
    }
    return out;
  }
};

// The knee exists; the lines are those of a full search over this ladder.
void check_sequence(const ServingRun& run) {
  ASSERT_TRUE(slo_holds(run.ladder.front()["result"]));
  ASSERT_EQ(run.ladder[1]["concurrency"], kMaxParallel);
  ASSERT_FALSE(slo_holds(run.ladder[1]["result"])) << run.ladder[1].dump();

  const LadderWalk walk = expected_ladder_walk(run.output, kMaxParallel);
  std::vector<std::string> expected = {"phase warmup", "phase probe", "phase ladder"};
  for (unsigned c : walk.concurrencies) expected.push_back("point ladder " + std::to_string(c));
  expected.push_back("phase bisection");
  for (const json& line : run.lines_of_phase("bisection")) {
    expected.push_back("point bisection " + std::to_string(line["concurrency"].get<unsigned>()));
  }
  // The first rungs meet the objective with every request, so a goodput point exists.
  ASSERT_TRUE(run.result["columns"]["goodput_concurrency"].is_number());
  const std::string rep =
      std::to_string(run.result["columns"]["goodput_concurrency"].get<unsigned>());
  expected.insert(expected.end(), {"phase repeats", "point repeat " + rep, "point repeat " + rep,
                                   "phase capacity", "result ok"});
  EXPECT_EQ(line_kinds(run.output.lines), expected);
  EXPECT_EQ(run.result["metrics"]["truncated"], walk.plateau ? json("plateau") : json(nullptr));
}

// Each bisection point halves the gap between the highest passing and the lowest failing
// concurrency above it, for at most three steps.
void check_bisection(const ServingRun& run) {
  std::vector<json> seen;
  std::size_t steps = 0;
  for (const json& point : run.ladder) {
    if (point.value("bisection", false)) {
      ++steps;
      EXPECT_EQ(next_bisection(seen), point["concurrency"].get<unsigned>()) << steps;
    }
    seen.push_back(point);
  }
  EXPECT_GE(steps, 1u);
  EXPECT_TRUE(steps == 3 || !next_bisection(seen)) << "the bisection stopped early";
}

// The point lines and the blob's ladder describe the same points in the same order.
void check_point_lines(const ServingRun& run) {
  std::vector<json> measured = run.lines_of_phase("ladder");
  for (const json& line : run.lines_of_phase("bisection")) measured.push_back(line);
  ASSERT_EQ(measured.size(), run.ladder.size());
  for (std::size_t i = 0; i < measured.size(); ++i) {
    const json& line = measured[i];
    const json& point = run.ladder[i];
    EXPECT_EQ(line["concurrency"], point["concurrency"]);
    EXPECT_EQ(line["num_prompts"], point["num_prompts"]);
    EXPECT_EQ(line["summary"]["bisection"], point.contains("bisection"));
    EXPECT_EQ(line["summary"]["avg_power_w"], point["power"]["avg_w"]);
    for (const char* key :
         {"completed", "median_ttft_ms", "output_throughput", "p99_tpot_ms", "request_goodput"}) {
      EXPECT_EQ(line["summary"][key].get<double>(), point["result"][key].get<double>()) << key;
    }
  }
}

// c_slo_max is the highest concurrency meeting the objective; the goodput point is the eligible
// point with the highest goodput.
void check_slo_and_goodput(const ServingRun& run) {
  const json& columns = run.result["columns"];
  unsigned c_slo_max = 0;
  std::optional<json> best;
  for (const json& p : run.ladder) {
    if (slo_holds(p["result"])) c_slo_max = std::max(c_slo_max, p["concurrency"].get<unsigned>());
    if (goodput_eligible(p) && (!best || p["result"]["request_goodput"].get<double>() >
                                             (*best)["result"]["request_goodput"].get<double>())) {
      best = p;
    }
  }
  EXPECT_EQ(columns["c_slo_max"], c_slo_max);
  EXPECT_LT(c_slo_max, kMaxParallel);
  ASSERT_TRUE(best);
  EXPECT_EQ(columns["goodput_concurrency"], (*best)["concurrency"]);
  EXPECT_EQ(columns["goodput_rps"], round2((*best)["result"]["request_goodput"].get<double>()));
}

// Two re-measurements at the goodput concurrency; the values are the three goodputs.
void check_repeats(const ServingRun& run) {
  const json& repeats = run.result["metrics"]["repeats"];
  ASSERT_TRUE(run.result["columns"]["goodput_concurrency"].is_number());
  const unsigned c_rep = run.result["columns"]["goodput_concurrency"];
  const std::vector<json> lines = run.lines_of_phase("repeat");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(repeats["objective"], "serving");
  EXPECT_EQ(repeats["metric"], "request_goodput");
  ASSERT_EQ(repeats["attempts"].size(), 2u);
  std::vector<double> expected;
  for (const json& p : run.ladder) {
    if (p["concurrency"] == c_rep) {
      expected.push_back(p["result"]["request_goodput"]);
      break;
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i]["concurrency"], c_rep);
    EXPECT_EQ(repeats["attempts"][i]["concurrency"], c_rep);
    EXPECT_EQ(repeats["attempts"][i]["completed"].get<double>(),
              lines[i]["summary"]["completed"].get<double>());
    expected.push_back(lines[i]["summary"]["request_goodput"]);
  }
  const std::vector<double> values = repeats["values"];
  EXPECT_EQ(values, expected);

  double mean = -0.0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  const double cv = std::abs(std::sqrt(squares / static_cast<double>(values.size() - 1)) / mean);
  EXPECT_DOUBLE_EQ(run.result["columns"]["cv_primary"].get<double>(), round4(cv));
}

// The capacity figures follow the engine's cache metric and model list.
void check_capacity(const ServingRun& run, SimEngine& engine) {
  const std::string metrics = engine.get("/metrics");
  const json models = json::parse(engine.get("/v1/models"));
  const double block_size = cache_label(metrics, "block_size");
  const double blocks = cache_label(metrics, "num_gpu_blocks");
  const double max_model_len = models["data"][0]["max_model_len"];
  ASSERT_GT(block_size, 0);
  ASSERT_GT(blocks, 0);
  const double kv_tokens = block_size * blocks;
  const json expected = {
      {"basis", "kv_blocks"},
      {"inputs",
       {{"block_size", block_size}, {"max_model_len", max_model_len}, {"num_gpu_blocks", blocks}}},
      {"kv_capacity", std::floor(kv_tokens / max_model_len)},
      {"kv_tokens", kv_tokens},
      {"seats_at_profile", std::floor(kv_tokens / 512.0)}};
  EXPECT_EQ(run.result["metrics"]["capacity"], expected);
  EXPECT_EQ(run.result["columns"]["kv_capacity"], expected["kv_capacity"]);
}

// The columns are the blob's figures, rounded where the columns round them.
void check_columns(const ServingRun& run) {
  const json& columns = run.result["columns"];
  const json& metrics = run.result["metrics"];
  const json& c1 = run.ladder.front()["result"];
  ASSERT_EQ(run.ladder.front()["concurrency"], 1);

  const std::pair<const char*, const char*> from_c1[] = {
      {"ttft_ms", "mean_ttft_ms"},    {"ttft_p50_ms", "median_ttft_ms"},
      {"ttft_p99_ms", "p99_ttft_ms"}, {"itl_p50_ms", "median_itl_ms"},
      {"itl_p99_ms", "p99_itl_ms"},   {"e2e_p50_ms", "median_e2el_ms"},
      {"e2e_p99_ms", "p99_e2el_ms"}};
  for (const auto& [column, key] : from_c1) {
    EXPECT_EQ(columns[column], round2(c1[key].get<double>())) << column;
  }
  EXPECT_EQ(columns["tokens_per_sec_single"], round2(1000.0 / c1["mean_tpot_ms"].get<double>()));

  const json* best = &run.ladder.front();
  double max_power = 0;
  for (const json& p : run.ladder) {
    if (p["result"]["output_throughput"].get<double>() >
        (*best)["result"]["output_throughput"].get<double>()) {
      best = &p;
    }
    max_power = std::max(max_power, p["power"]["max_w"].get<double>());
  }
  EXPECT_EQ(columns["tokens_per_sec_multi"],
            round2((*best)["result"]["output_throughput"].get<double>()));
  // The stand-in GPU library reports power and memory for every point.
  EXPECT_EQ(columns["avg_power_w"], (*best)["power"]["avg_w"]);
  EXPECT_EQ(columns["max_power_w"], max_power);
  EXPECT_TRUE(metrics["vram_peak_gb"].is_number());
  EXPECT_EQ(columns["vram_peak_gb"], metrics["vram_peak_gb"]);

  EXPECT_EQ(columns["completion_integrity"], metrics["solidity"]["completion_integrity"]);
  double error_rate_max = 0;
  for (const json& e : metrics["solidity"]["error_rate_by_concurrency"]) {
    error_rate_max = std::max(error_rate_max, e["error_rate"].get<double>());
  }
  EXPECT_EQ(columns["error_rate_max"], round4(error_rate_max));
  EXPECT_EQ(columns["slo_version"], metrics["slo"]["version"]);
  EXPECT_EQ(metrics["objective"], "serving");
  EXPECT_EQ(metrics["workload"]["output_len_policy"], "sampled");
  EXPECT_EQ(run.result["bench_version"].get<std::string>().rfind("bench-v2:balanced+sampled", 0),
            0u);
  for (const char* pruning :
       {"pruned_bar_metric", "pruned_bar_value", "pruned_rung", "incumbent_benchmark_id"}) {
    EXPECT_TRUE(columns[pruning].is_null()) << pruning;
  }
}

// Eight seats, ~20 ms a request: concurrency 512 queues well past the 1000 ms objective on time
// to first token, while the first rungs meet it easily. Tokens come 32 to an event to keep the
// loopback traffic small. The stand-in GPU library reports moving power and memory figures.
TEST(ServingRun, ResultAgreesWithThePointsTheEngineAndItself) {
  SimEngine engine({"--batch-capacity", "8", "--base-step-ms", "0.1", "--per-seq-step-ms", "0.02",
                    "--prefill-ms-per-1k", "2", "--time-scale", "0.25", "--tokens-per-event",
                    "32"});
  WorkDir dir;
  ServingRun run;
  run.output =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", kMaxParallel)),
                {{"LD_LIBRARY_PATH", TAVRIN_FAKE_NVML_DIR}});
  ASSERT_EQ(run.output.status, 0) << run.output.err;
  run.result = result_line(run.output);
  ASSERT_FALSE(run.result.is_null());
  run.ladder = run.result["metrics"]["ladder"].get<std::vector<json>>();
  ASSERT_GE(run.ladder.size(), 2u);

  check_sequence(run);
  check_bisection(run);
  check_point_lines(run);
  check_slo_and_goodput(run);
  check_repeats(run);
  check_capacity(run, engine);
  check_columns(run);
}

}  // namespace
}  // namespace tavrin::e2e
