#include "job/job.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavrin::BenchError;
using tavrin::ErrorKind;
using tavrin::job::Job;
using tavrin::job::RawPruning;
namespace v2 = tavrin::suite::v2;

// A minimal valid job with `extra` members appended.
std::string job_with(const std::string& extra) {
  return R"({"baseUrl": "http://127.0.0.1:8000", "model": "m", "profile": "balanced")" + extra +
         "}";
}

std::string failure_of(const std::string& text) {
  auto job = Job::parse_json(text);
  if (job) return "<ok>";
  return job.error().display();
}

TEST(JobRead, MinimalJobTakesTheDefaults) {
  auto job = Job::parse_json(job_with(""));
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->base_url, "http://127.0.0.1:8000");
  EXPECT_EQ(job->model, "m");
  EXPECT_EQ(job->profile, v2::LoadProfile::Balanced);
  EXPECT_EQ(job->max_parallel, 4u);
  EXPECT_FALSE(job->objective);
  EXPECT_FALSE(job->pruning);
  EXPECT_TRUE(job->gpu_ids.empty());
  EXPECT_FALSE(job->corpus_dir);
  EXPECT_FALSE(job->locked_clock_mhz);
  EXPECT_FALSE(job->cpu_physical_cores);
  EXPECT_FALSE(job->pcie_new_errors);
  EXPECT_FALSE(job->pcie_min_gen);
  EXPECT_FALSE(job->pcie_min_width);
  EXPECT_FALSE(job->pcie_bandwidth_gbps);
}

TEST(JobRead, EveryFieldIsCarried) {
  const std::string text = R"({
  "baseUrl": "https://engine.test/v//",
  "model": "org/model-7b",
  "profile": "vision",
  "objective": "serving",
  "pruning": {"margin": 0.25, "bars": {"goodput_rps": 3, "itl_p50_ms": 12.5},
              "incumbents": {"a": -9223372036854775808, "b": 9223372036854775807},
              "note": [1, {"x": [2]}]},
  "maxParallel": 64,
  "gpuIds": [0, 4294967295],
  "suite": "bench-v2:balanced:abc",
  "corpusDir": "corpus",
  "lockedClockMhz": 1410,
  "cpuPhysicalCores": 32,
  "pcieNewErrors": 0,
  "pcieMinGen": 4,
  "pcieMinWidth": 16,
  "pcieBandwidthGbps": 24.5,
  "comment": {"nested": [true, null, "x"]}
})";
  auto job = Job::parse_json(text);
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->base_url, "https://engine.test/v");
  EXPECT_EQ(job->model, "org/model-7b");
  EXPECT_EQ(job->profile, v2::LoadProfile::Vision);
  EXPECT_EQ(job->objective, v2::Objective::Serving);
  RawPruning pruning;
  pruning.margin = 0.25;
  pruning.bars = {{"goodput_rps", 3.0}, {"itl_p50_ms", 12.5}};
  pruning.incumbents = {{"a", INT64_MIN}, {"b", INT64_MAX}};
  EXPECT_EQ(job->pruning, pruning);
  EXPECT_EQ(job->max_parallel, 64u);
  EXPECT_EQ(job->gpu_ids, (std::vector<std::uint32_t>{0, 4294967295u}));
  EXPECT_EQ(job->corpus_dir, "corpus");
  EXPECT_EQ(job->locked_clock_mhz, 1410.0);
  EXPECT_EQ(job->cpu_physical_cores, 32u);
  EXPECT_EQ(job->pcie_new_errors, 0u);
  EXPECT_EQ(job->pcie_min_gen, 4u);
  EXPECT_EQ(job->pcie_min_width, 16u);
  EXPECT_EQ(job->pcie_bandwidth_gbps, 24.5);
}

TEST(JobRead, NormalisesConcurrencyAndObjective) {
  struct Case {
    std::string extra;
    std::uint32_t max_parallel;
    std::optional<v2::Objective> objective;
  };
  const Case cases[] = {
      {R"(, "maxParallel": 0)", 1, std::nullopt},
      {R"(, "maxParallel": 1)", 1, std::nullopt},
      {R"(, "maxParallel": -0)", 1, std::nullopt},
      {R"(, "maxParallel": 4294967295)", 4294967295u, std::nullopt},
      {R"(, "objective": null)", 4, std::nullopt},
      {R"(, "objective": "")", 4, std::nullopt},
      {R"(, "objective": "null")", 4, std::nullopt},
      {R"(, "objective": "efficiency")", 4, v2::Objective::Efficiency},
      {R"(, "pruning": null, "suite": null, "corpusDir": null, "pcieMinGen": null)", 4,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto job = Job::parse_json(job_with(c.extra));
    ASSERT_TRUE(job) << c.extra << ": " << job.error().display();
    EXPECT_EQ(job->max_parallel, c.max_parallel) << c.extra;
    EXPECT_EQ(job->objective, c.objective) << c.extra;
  }
  auto pruned = Job::parse_json(job_with(R"(, "pruning": {"margin": 0.1})"));
  ASSERT_TRUE(pruned);
  ASSERT_TRUE(pruned->pruning);
  EXPECT_EQ(pruned->pruning->margin, 0.1);
  EXPECT_TRUE(pruned->pruning->bars.empty());
  EXPECT_TRUE(pruned->pruning->incumbents.empty());
}

TEST(JobRead, ReaderErrorsNameTheProblemAndItsPlace) {
  const std::string p = "job file is not valid JSON: ";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", p + "syntax error while parsing value - unexpected end of input; expected '[', '{', "
               "or a literal at line 1 column 0"},
      {"{\"baseUrl\": x}", p + "syntax error while parsing value - invalid literal; last read: "
                               "'\"baseUrl\": x' at line 1 column 13"},
      {job_with("") + " {}", p + "trailing characters at line 1 column 75"},
      {"[1]", p + "invalid type: sequence, expected a map at line 1 column 1"},
      {"{\n  \"baseUrl\": \"u\",\n  \"maxParallel\": 2.5,\n}",
       p + "invalid type: floating point `2.5`, expected u32 at line 3 column 20"},
      {job_with(",\n\"maxParallel\": -1"),
       p + "invalid value: integer `-1`, expected u32 at line 2 column 17"},
      {job_with(", \"maxParallel\": 4294967296"),
       p + "invalid value: integer `4294967296`, expected u32 at line 1 column 99"},
      {job_with(", \"maxParallel\": 99999999999999999999"),
       p + "invalid value: integer `99999999999999999999`, expected u32 at line 1 column 109"},
      {job_with(", \"maxParallel\": \"8\""),
       p + "invalid type: string \"8\", expected u32 at line 1 column 92"},
      {job_with(", \"maxParallel\": null"),
       p + "invalid type: null, expected u32 at line 1 column 93"},
      {job_with(", \"gpuIds\": [0, 1.0]"),
       p + "invalid type: floating point `1.0`, expected u32 at line 1 column 91"},
      {job_with(", \"gpuIds\": null"),
       p + "invalid type: null, expected a sequence at line 1 column 88"},
      {job_with(", \"lockedClockMhz\": \"1410\""),
       p + "invalid type: string \"1410\", expected f64 at line 1 column 98"},
      {job_with(", \"lockedClockMhz\": 1e999"),
       p + "number overflow parsing '1e999' at line 1 column 97"},
      {R"({"baseUrl": null, "model": "m", "profile": "balanced"})",
       p + "invalid type: null, expected a string at line 1 column 16"},
      {R"({"baseUrl": 5})", p + "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"model": "m", "profile": "balanced"})",
       p + "missing field `baseUrl` at line 1 column 37"},
      {R"({"baseUrl": "u", "profile": "balanced"})",
       p + "missing field `model` at line 1 column 39"},
      {"{\"baseUrl\": \"u\", \"model\": \"m\"\n}",
       p + "missing field `profile` at line 2 column 1"},
      {job_with(", \"model\": \"n\""), p + "duplicate field `model` at line 1 column 81"},
      {job_with(", \"pruning\": {}"), p + "missing field `margin` at line 1 column 87"},
      {job_with(", \"pruning\": {\"margin\": 1, \"margin\": 2}"),
       p + "duplicate field `margin` at line 1 column 107"},
      {job_with(", \"pruning\": {\"margin\": true}"),
       p + "invalid type: boolean `true`, expected f64 at line 1 column 100"},
      {job_with(", \"pruning\": {\"margin\": 1, \"bars\": {\"x\": null}}"),
       p + "invalid type: null, expected f64 at line 1 column 117"},
      {job_with(", \"pruning\": {\"margin\": 1, \"incumbents\": {\"x\": 1.5}}"),
       p + "invalid type: floating point `1.5`, expected i64 at line 1 column 122"},
      {job_with(", \"pruning\": {\"margin\": 1, \"incumbents\": {\"x\": 9223372036854775808}}"),
       p + "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 138"},
      {job_with(", \"pruning\": [1]"),
       p + "invalid type: sequence, expected a map at line 1 column 86"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.error) << c.text;
}

TEST(JobRead, UnknownKeysAreIgnoredEvenWhenRepeated) {
  auto job = Job::parse_json(
      job_with(R"(, "comment": 1, "comment": {"model": [1, {"model": 2}]}, "Model": "x")"));
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->model, "m");
}

TEST(JobValidate, ChecksRunInOrderAndNameTheValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"baseUrl": "", "model": "m", "profile": "Balanced", "suite": "bench-v3"})",
       "suite version bench-v3 is not supported by this binary"},
      {R"({"baseUrl": "", "model": "m", "profile": "Balanced", "objective": "x"})",
       "job is invalid: unknown profile 'Balanced'"},
      {R"({"baseUrl": "", "model": "m", "profile": "balanced", "objective": "Serving"})",
       "job is invalid: unknown objective 'Serving'"},
      {R"({"baseUrl": "", "model": "m", "profile": "balanced"})",
       "job is invalid: baseUrl is empty"},
      {job_with(R"(, "suite": "bench-v20")"),
       "suite version bench-v20 is not supported by this binary"},
      {job_with(R"(, "suite": "bench-v2 ")"),
       "suite version bench-v2  is not supported by this binary"},
      {job_with(R"(, "suite": "")"), "suite version  is not supported by this binary"},
      {job_with(R"(, "suite": "bench-v2")"), "<ok>"},
      {job_with(R"(, "suite": "bench-v2:")"), "<ok>"},
      {job_with(R"(, "suite": "bench-v2:balanced:deadbeef")"), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.error) << c.text;

  auto slash_only = Job::parse_json(R"({"baseUrl": "//", "model": "m", "profile": "balanced"})");
  ASSERT_TRUE(slash_only);
  EXPECT_EQ(slash_only->base_url, "");
}

TEST(JobValidate, ErrorKindsFollowTheFailingStep) {
  EXPECT_EQ(Job::parse_json("{").error().kind(), ErrorKind::JobJson);
  EXPECT_EQ(Job::parse_json(job_with(R"(, "suite": "x")")).error().kind(),
            ErrorKind::UnsupportedSuite);
  EXPECT_EQ(Job::parse_json(job_with(R"(, "objective": "x")")).error().kind(),
            ErrorKind::JobInvalid);
}

}  // namespace
