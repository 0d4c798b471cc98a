// The table of engine families against small texts in each engine's own form, and the reading
// of the Prometheus text format around it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "engine_metrics/engine_metrics.h"

namespace tavrin::engine_metrics {
namespace {

using Q = Quantity;

std::optional<double> quantity(const Reading& r, Q q) {
  return r.quantities[static_cast<std::size_t>(q)];
}

// As vLLM's V1 engine writes them (model label, HELP and TYPE lines, _created companions).
constexpr const char* kVllm = R"(# HELP vllm:num_requests_running Number of requests in model execution batches.
# TYPE vllm:num_requests_running gauge
vllm:num_requests_running{engine="0",model_name="m"} 7.0
vllm:num_requests_waiting{engine="0",model_name="m"} 3.0
vllm:kv_cache_usage_perc{engine="0",model_name="m"} 0.42
vllm:num_preemptions_total{engine="0",model_name="m"} 2.0
vllm:num_preemptions_created{engine="0",model_name="m"} 1.7e9
vllm:prefix_cache_hits_total{engine="0",model_name="m"} 300.0
vllm:prefix_cache_queries_total{engine="0",model_name="m"} 1200.0
vllm:prompt_tokens_total{engine="0",model_name="m"} 5000.0
vllm:generation_tokens_total{engine="0",model_name="m"} 9000.0
vllm:time_to_first_token_seconds_bucket{engine="0",le="0.001",model_name="m"} 0.0
)";
// Older vLLM: the KV usage under its former name.
constexpr const char* kVllmOld = R"(vllm:num_requests_running{model_name="m"} 1.0
vllm:gpu_cache_usage_perc{model_name="m"} 0.25
)";
constexpr const char* kSglang = R"(# TYPE sglang:num_running_reqs gauge
sglang:num_running_reqs{model_name="m"} 12.0
sglang:num_queue_reqs{model_name="m"} 4.0
sglang:token_usage{model_name="m"} 0.8
sglang:cache_hit_rate{model_name="m"} 0.35
sglang:num_retracted_reqs{model_name="m"} 1.0
sglang:prompt_tokens_total{model_name="m"} 700.0
sglang:generation_tokens_total{model_name="m"} 800.0
)";
constexpr const char* kTgi = R"(# TYPE tgi_queue_size gauge
tgi_queue_size 5
# TYPE tgi_batch_current_size gauge
tgi_batch_current_size 16
)";
// As llama.cpp's server answers with --metrics (no KV usage family in this version).
constexpr const char* kLlamaCpp = R"(# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed, excluding cached tokens
# TYPE llamacpp:prompt_tokens_total counter
llamacpp:prompt_tokens_total 120
# TYPE llamacpp:prompt_tokens_cached_total counter
llamacpp:prompt_tokens_cached_total 40
llamacpp:tokens_predicted_total 600
llamacpp:prompt_tokens_seconds 35.5
llamacpp:requests_processing 4
llamacpp:requests_deferred 3
)";

struct EngineCase {
  const char* engine;
  const char* text;
  std::map<Q, double> expected;  // every other quantity absent
};

TEST(Vocabulary, EachEnginesTextGivesItsQuantities) {
  const EngineCase cases[] = {
      {"vLLM", kVllm,
       {{Q::Running, 7}, {Q::Waiting, 3}, {Q::KvUsage, 0.42}, {Q::Preemptions, 2},
        {Q::PrefixHits, 300}, {Q::PrefixQueries, 1200}, {Q::PromptTokens, 5000},
        {Q::GenerationTokens, 9000}}},
      {"vLLM (older names)", kVllmOld, {{Q::Running, 1}, {Q::KvUsage, 0.25}}},
      {"SGLang", kSglang,
       {{Q::Running, 12}, {Q::Waiting, 4}, {Q::KvUsage, 0.8}, {Q::PrefixHitRate, 0.35},
        {Q::Preemptions, 1}, {Q::PromptTokens, 700}, {Q::GenerationTokens, 800}}},
      {"TGI", kTgi, {{Q::Running, 16}, {Q::Waiting, 5}}},
      {"llama.cpp", kLlamaCpp,
       {{Q::Running, 4}, {Q::Waiting, 3}, {Q::PrefixHits, 40}, {Q::PrefixMisses, 120},
        {Q::PromptTokens, 120}, {Q::GenerationTokens, 600}}},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.engine);
    const Reading r = parse_metrics(c.text);
    for (std::size_t k = 0; k < kQuantities; ++k) {
      const auto it = c.expected.find(static_cast<Q>(k));
      if (it == c.expected.end()) {
        EXPECT_FALSE(r.quantities[k].has_value()) << "quantity " << k;
      } else {
        ASSERT_TRUE(r.quantities[k].has_value()) << "quantity " << k;
        EXPECT_DOUBLE_EQ(*r.quantities[k], it->second) << "quantity " << k;
      }
    }
  }
}

TEST(Vocabulary, RawHoldsEveryKnownFamilyAndNothingElse) {
  const Reading r = parse_metrics(kVllm);
  EXPECT_EQ(r.raw.size(), 8u);
  EXPECT_FALSE(r.raw.contains("vllm:num_preemptions_created"));
  EXPECT_FALSE(r.raw.contains("vllm:time_to_first_token_seconds_bucket"));
  EXPECT_EQ(r.samples, 10u);
  const Reading llama = parse_metrics(kLlamaCpp);
  EXPECT_FALSE(llama.raw.contains("llamacpp:prompt_tokens_seconds"));
  EXPECT_EQ(llama.raw.size(), 5u);
}

TEST(Vocabulary, LabelSetsAreSummedAndSharesAveraged) {
  // Two data-parallel ranks of one server.
  const Reading r = parse_metrics(
      "vllm:num_requests_running{engine=\"0\"} 3\n"
      "vllm:num_requests_running{engine=\"1\"} 5\n"
      "vllm:kv_cache_usage_perc{engine=\"0\"} 0.2\n"
      "vllm:kv_cache_usage_perc{engine=\"1\"} 0.6\n");
  EXPECT_EQ(quantity(r, Q::Running), 8.0);
  EXPECT_DOUBLE_EQ(*quantity(r, Q::KvUsage), 0.4);
}

TEST(Vocabulary, SampleLinesInEveryLegalFormAndNothingElse) {
  struct Case {
    const char* line;
    std::optional<double> running;  // the running count read, none when the line is not taken
    std::size_t samples;
  };
  const Case cases[] = {
      {"vllm:num_requests_running 2", 2.0, 1},
      {"vllm:num_requests_running{} 2 1700000000000", 2.0, 1},      // timestamp
      {"vllm:num_requests_running{a=\"x}y\",b=\"q\\\"}\"} 2", 2.0, 1},  // } and \" quoted
      {"vllm:num_requests_running\t+2e0\r", 2.0, 1},                  // tab, sign, CRLF
      {"vllm:num_requests_running NaN", std::nullopt, 1},             // a sample, not finite
      {"vllm:num_requests_running +Inf", std::nullopt, 1},
      // Label sets whose sum leaves the doubles: dropped as invalid, never infinite.
      {"vllm:num_requests_running{a=\"0\"} 1e308\nvllm:num_requests_running{a=\"1\"} 1e308",
       std::nullopt, 2},
      {"vllm:num_requests_running{a=\"0\"} 1e308\nvllm:num_requests_running{a=\"1\"} -1e308",
       0.0, 2},
      {"vllm:num_requests_running{a=\"x\" 2", std::nullopt, 0},       // labels not closed
      {"vllm:num_requests_running", std::nullopt, 0},                 // no value
      {"vllm:num_requests_running 2x", std::nullopt, 0},
      {"vllm:num_requests_running_x 2", std::nullopt, 1},             // another family
      {"  vllm:num_requests_running 2", std::nullopt, 0},
      {"# vllm:num_requests_running 2", std::nullopt, 0},
      {"<html><body>404</body></html>", std::nullopt, 0},
      {"{\"object\":\"list\",\"data\":[]}", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Reading r = parse_metrics(c.line);
    EXPECT_EQ(quantity(r, Q::Running), c.running);
    EXPECT_EQ(r.samples, c.samples);
  }
}

}  // namespace
}  // namespace tavrin::engine_metrics
