/*
 * Pins the suite's published constants, name tables, image specification and concurrency ladder to
 * literal expectations. The constants document is compared as text first and parsed afterwards, so
 * a change in spacing, key order or number spelling fails even when the values are equal. The
 * ladder tests feed one upper bound to two functions: one lists the concurrencies in ascending
 * order, the other gives the same numbers in the order they are measured.
 */
#include "suite/v2/suite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jsonval/jsonval.h"

namespace v2 = tavrin::suite::v2;

namespace {

// The published document, written out by hand from the suite's tables.
constexpr const char* kGoldenConstants = R"({
  "bar_metric": {
    "efficiency": "tps_per_watt",
    "interactive": "itl_p50_ms",
    "serving": "goodput_rps",
    "single_shot": "e2e_p50_ms",
    "throughput": "tokens_per_sec_multi"
  },
  "bench_repeats": 3,
  "capacity_metric_cache_info": "vllm:cache_config_info",
  "corpus_conversations": 1000,
  "disqualification_caps": {
    "balanced": {
      "itl_ms": 500.0,
      "ttft_ms": 10000.0
    },
    "context_max": {
      "itl_ms": 500.0,
      "ttft_ms": 60000.0
    },
    "decode_heavy": {
      "itl_ms": 500.0,
      "ttft_ms": 10000.0
    },
    "prefill_heavy": {
      "itl_ms": 500.0,
      "ttft_ms": 30000.0
    },
    "vision": {
      "itl_ms": 500.0,
      "ttft_ms": 30000.0
    }
  },
  "env_warnings": [
    "thermal_throttle",
    "clock_below_bucket",
    "cpu_below_floor",
    "pcie_errors",
    "pcie_bandwidth_low",
    "output_length_not_imposed"
  ],
  "higher_is_better": {
    "efficiency": true,
    "interactive": false,
    "serving": true,
    "single_shot": false,
    "throughput": true
  },
  "ladder_plateau_gain": 0.05,
  "ladder_point_target_seconds": 75.0,
  "max_prompts_per_point": 2000,
  "metrics_blob_version": 6,
  "min_output_tokens": 16,
  "min_prompts_c1": 15,
  "min_prompts_goodput_point": 100,
  "objective_primary": {
    "efficiency": {
      "field": "output_throughput",
      "per_watt": true,
      "point": "saturation"
    },
    "interactive": {
      "field": "median_itl_ms",
      "per_watt": false,
      "point": "c1"
    },
    "serving": {
      "field": "request_goodput",
      "per_watt": false,
      "point": "goodput"
    },
    "single_shot": {
      "field": "median_e2el_ms",
      "per_watt": false,
      "point": "c1"
    },
    "throughput": {
      "field": "output_throughput",
      "per_watt": false,
      "point": "saturation"
    }
  },
  "output_len_policy": {
    "efficiency": "fixed",
    "interactive": "fixed",
    "serving": "sampled",
    "single_shot": "fixed",
    "throughput": "fixed"
  },
  "output_len_sigma": 0.6,
  "pruning_margin": 0.1,
  "sharegpt_max_total_tokens": 2048,
  "slo": {
    "good_fraction": 0.99,
    "itl_ms": 50.0,
    "ttft_ms": 1000.0
  },
  "slo_bisection_max_steps": 3,
  "slo_version": "ttft1000-itl50-p99",
  "suite": "bench-v2",
  "suite_seed": 20260711
})";

TEST(SuiteConstants, DocumentMatchesGoldenByteForByte) {
  EXPECT_EQ(v2::constants_json(), kGoldenConstants);
  // Two fresh calls must agree with each other, so the text may not depend on state that changes
  // between calls.
  EXPECT_EQ(v2::constants_json(), v2::constants_json());
}

TEST(SuiteConstants, IntegersStayIntegersAndFloatsStayFloats) {
  const auto doc = tavrin::jsonval::Json::parse(v2::constants_json());
  EXPECT_TRUE(doc["suite_seed"].is_number_unsigned());
  EXPECT_EQ(doc["suite_seed"].get<std::uint64_t>(), 20260711u);
  // The golden text spells this value 1000.0. Written as 1000 it would parse as an integer and
  // this check would fail, although the number is equal.
  EXPECT_TRUE(doc["slo"]["ttft_ms"].is_number_float());
  EXPECT_DOUBLE_EQ(doc["slo"]["good_fraction"].get<double>(), 0.99);
}

TEST(SuiteTables, NamesRoundTripAndAreCaseSensitive) {
  // Each listed value must survive the trip to its name and back, so two values sharing a name
  // would fail here.
  for (auto p : v2::kAllProfiles) EXPECT_EQ(v2::parse_profile(v2::profile_name(p)), p);
  for (auto o : v2::kAllObjectives) EXPECT_EQ(v2::parse_objective(v2::objective_name(o)), o);
  EXPECT_FALSE(v2::parse_profile("Balanced"));
  EXPECT_FALSE(v2::parse_profile("balanced "));
  EXPECT_FALSE(v2::parse_objective(""));
}

TEST(SuiteTables, OnlyVisionHasAnImage) {
  for (auto p : v2::kAllProfiles) {
    // The comparison works both ways: Vision without an image fails, and so does another profile
    // that has one.
    EXPECT_EQ(v2::image_spec(p).has_value(), p == v2::LoadProfile::Vision);
  }
  EXPECT_EQ(v2::image_spec_debug(v2::image_spec(v2::LoadProfile::Vision)),
            "Some(ImageSpec { count: 1, width: 336, height: 336 })");
  EXPECT_EQ(v2::image_spec_debug(v2::image_spec(v2::LoadProfile::Balanced)), "None");
}

// One upper bound with both expected results: `ladder` is ascending, `order` is the measuring
// sequence.
struct LadderCase {
  std::uint32_t max_parallel;
  std::vector<std::uint32_t> ladder;
  std::vector<std::uint32_t> order;
};

TEST(SuiteLadder, ConcurrenciesAndMeasurementOrder) {
  // The ladder holds the powers of two below the bound, then the bound itself. For 6 that is 1, 2,
  // 4, 6. The measuring order takes 1, then the top, then the rest ascending: 1, 6, 2, 4. A bound
  // of 0 behaves like 1.
  const LadderCase cases[] = {
      {0, {1}, {1}},
      {1, {1}, {1}},
      {2, {1, 2}, {1, 2}},
      {3, {1, 2, 3}, {1, 3, 2}},
      {4, {1, 2, 4}, {1, 4, 2}},
      {6, {1, 2, 4, 6}, {1, 6, 2, 4}},
      {8, {1, 2, 4, 8}, {1, 8, 2, 4}},
      {16, {1, 2, 4, 8, 16}, {1, 16, 2, 4, 8}},
      {24, {1, 2, 4, 8, 16, 24}, {1, 24, 2, 4, 8, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v2::ladder_concurrencies(c.max_parallel), c.ladder) << "M=" << c.max_parallel;
    EXPECT_EQ(v2::progressive_order(c.max_parallel), c.order) << "M=" << c.max_parallel;
  }
}

TEST(SuiteLadder, LargestTopDoesNotOverflow) {
  std::vector<std::uint32_t> expected;
  // Bits 0 to 31 give 32 powers of two, and the top, 2^32 - 1, is no power of two and makes the
  // 33rd entry. Doubling 2^31 in 32 bits wraps to 0, so a loop that doubles until it passes the
  // top would not end.
  for (int bit = 0; bit < 32; ++bit) expected.push_back(std::uint32_t{1} << bit);
  expected.push_back(4294967295u);
  EXPECT_EQ(v2::ladder_concurrencies(4294967295u), expected);

  const auto order = v2::progressive_order(4294967295u);
  // The size is asserted first because the indexing below would read out of range on a shorter
  // vector.
  ASSERT_EQ(order.size(), 33u);
  EXPECT_EQ(order[0], 1u);
  EXPECT_EQ(order[1], 4294967295u);
  EXPECT_EQ(order[2], 2u);
  EXPECT_EQ(order.back(), 2147483648u);

  // 2^31 is the last power of two and equals the top: listed once.
  EXPECT_EQ(v2::ladder_concurrencies(2147483648u).size(), 32u);
}

}  // namespace
