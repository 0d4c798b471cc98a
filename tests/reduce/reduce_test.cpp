/*
 * Pins the two outputs of a benchmark run, the metrics blob and the flat columns, as exact JSON
 * text. The golden tests fill a MetricsInputs by hand and compare build_metrics_blob with a
 * literal. They then pass the same points and measures through summarize_ladder and columns_json,
 * which takes the pruning outcome separately because the summary does not carry it. The last two
 * tests cover non-finite numbers and absent inputs. Since whole documents are compared, a new key,
 * another rounding or a changed null breaks them.
 */
#include "reduce/reduce.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin::reduce {
namespace {

using stream::ProbeMeasured;
using stream::ProbeNoResponse;
using stream::RequestFailureReason;
using jsonval::dump_compact;
using ladder::FailedPoint;
using ladder::LadderPoint;
using ladder::PruningOutcome;
using suite::v2::LoadProfile;
using suite::v2::Objective;

// A fragment without outer braces or a trailing comma, spliced into the expected documents just
// before "solidity"; the piece that follows it therefore starts with a comma.
constexpr const char* kSlo =
    R"("slo":{"good_fraction":0.99,"itl_ms":50.0,"ttft_ms":1000.0,"version":"ttft1000-itl50-p99"})";

// Builds a ladder point from literal statistics. An absent power reading stays absent and is
// expected as null in the blob, not as zero.
LadderPoint point(std::uint32_t c, std::uint32_t n, const std::string& stats,
                  std::optional<double> avg_w, std::optional<double> peak_w,
                  bool bisection = false) {
  LadderPoint p;
  p.concurrency = c;
  p.num_prompts = n;
  p.stats = Json::parse(stats);
  p.avg_power_w = avg_w;
  p.peak_power_w = peak_w;
  p.bisection = bisection;
  return p;
}

// Statistics fixtures, written in key order so that they read back verbatim.
const std::string kC1 =
    R"({"completed":15,"good":15,"mean_tpot_ms":8.0,"mean_ttft_ms":45.004,)"
    R"("median_e2el_ms":2100.5,"median_itl_ms":7.996,"median_ttft_ms":44.0,)"
    R"("output_throughput":120.0,"p99_e2el_ms":2300.0,"p99_itl_ms":11.25,"p99_tpot_ms":9.0,)"
    R"("p99_ttft_ms":61.0,"request_goodput":0.47})";
// The point that breaks the SLO: its p99 TTFT of 2500 ms is over the 1000 ms limit. With 190 of
// 200 prompts completed it also gives the error rate of 0.05.
const std::string kC8 =
    R"({"completed":190,"good":100,"output_throughput":800.0,"p99_tpot_ms":45.0,)"
    R"("p99_ttft_ms":2500.0,"request_goodput":0.5})";
const std::string kC2 =
    R"({"completed":100,"good":100,"output_throughput":230.0,"p99_tpot_ms":20.0,)"
    R"("p99_ttft_ms":400.0,"request_goodput":0.9})";
// Sits exactly on the good fraction, 99 of 100, and has the highest goodput of the fixtures, 1.2,
// so the expected goodput point is 4.
const std::string kC4 =
    R"({"completed":100,"good":99,"output_throughput":430.0,"p99_tpot_ms":30.0,)"
    R"("p99_ttft_ms":700.0,"request_goodput":1.2})";
// Only 140 of 150 requests are good, about 0.93, yet 6 is the expected c_slo_max: the p99 TTFT of
// 950 ms and p99 TPOT of 38 ms are within 1000 and 50. Its goodput of 1.1 stays below that of 4,
// so the two columns name different concurrencies.
const std::string kC6 =
    R"({"completed":150,"good":140,"output_throughput":610.0,"p99_tpot_ms":38.0,)"
    R"("p99_ttft_ms":950.0,"request_goodput":1.1})";

// A probe beyond the TTFT cap: nothing measured, empty measures without objective.
TEST(GoldenDocuments, DisqualifiedRun) {
  MetricsInputs in;
  in.env_summary = Json{{"samples", 0}, {"warnings", Json::array()}};
  ProbeMeasured probe;
  // Expected as 12345.68, since probe times are rounded to two decimals. The inter-token latency
  // is left unset and comes out as null.
  probe.ttft_ms = 12345.678;
  probe.output_tokens = 3;
  in.probe = probe;
  in.disqualified_reason = "TTFT 12346 ms exceeds the 10000 ms cap for profile balanced";
  in.max_parallel = 16;
  in.profile = LoadProfile::Balanced;

  // Sections without data follow two patterns: "capacity", "repeats", "pruned" and "env_warnings"
  // are left out entirely, while "objective", "truncated" and "vram_peak_gb" stay as null.
  EXPECT_EQ(dump_compact(build_metrics_blob(in)),
            std::string(R"({"disqualified_reason":"TTFT 12346 ms exceeds the 10000 ms cap for )"
                        R"(profile balanced","env_quality":{"samples":0,"warnings":[]},)"
                        R"("failed_points":[],"generator":"native-closed-loop","ladder":[],)"
                        R"("max_parallel_requests":16,"objective":null,)"
                        R"("probe":{"failure_reason":null,"itl_ms":null,"output_tokens":3,)"
                        R"("timed_out":false,"ttft_ms":12345.68},"profile":"balanced",)") +
                kSlo +
                R"(,"solidity":{"completion_integrity":null,"error_rate_by_concurrency":[]},)"
                R"("suite":"bench-v2","truncated":null,"version":6,"vram_peak_gb":null,)"
                R"("workload":{"output_len_policy":"fixed","seed":20260711}})");

  // An empty ladder still yields the full set of columns, all null but slo_version.
  const auto summary = ladder::summarize_ladder({}, ladder::V4Measures{}, std::nullopt);
  EXPECT_EQ(dump_compact(columns_json(summary, std::nullopt)),
            R"({"avg_power_w":null,"c_slo_max":null,"completion_integrity":null,)"
            R"("cv_primary":null,"e2e_p50_ms":null,"e2e_p99_ms":null,"error_rate_max":null,)"
            R"("goodput_concurrency":null,"goodput_rps":null,"incumbent_benchmark_id":null,)"
            R"("itl_p50_ms":null,"itl_p99_ms":null,"kv_capacity":null,"max_power_w":null,)"
            R"("pruned_bar_metric":null,"pruned_bar_value":null,"pruned_rung":null,)"
            R"("slo_version":"ttft1000-itl50-p99","tokens_per_sec_multi":null,)"
            R"("tokens_per_sec_single":null,"ttft_ms":null,"ttft_p50_ms":null,)"
            R"("ttft_p99_ms":null,"vram_peak_gb":null})");
}

// Serving on 8: ladder 1, 8, 2, 4; the SLO fails at 8, so the bisection measures 6 (holds)
// and 7 (completes nothing); repeats at the goodput point 4; capacity read from the engine.
TEST(GoldenDocuments, CompletedRunWithRepeatsAndCapacity) {
  MetricsInputs in;
  in.vram_peak_gb = 71.25;
  in.env_summary = Json{{"thermal_throttled", true}, {"warnings", {"thermal_throttle"}}};
  in.env_warnings = {"thermal_throttle"};
  // Kept in the order measured, 1, 8, 2, 4, 6, and the blob must not sort them. The "bisection"
  // key shows up only on the point that sets it, and the missing peak at 4 becomes a null max_w.
  in.points = {point(1, 15, kC1, 150.0, 155.5), point(8, 200, kC8, 350.5, 365.0),
               point(2, 100, kC2, 210.0, 222.2), point(4, 100, kC4, 260.0, std::nullopt),
               point(6, 150, kC6, 300.0, 310.0, true)};
  auto& m = in.measures;
  m.objective = Objective::Serving;
  // Expected with an error rate of 1.0, as all 175 prompts failed. It is listed under
  // "failed_points", not in the ladder, but its rate is appended after those of the measured
  // points and sets error_rate_max.
  m.failed_points = {FailedPoint{Json{{"first_token_timeout", 175}}, Json::object(), 7, 175, true}};
  // Each attempt is expected with its concurrency and prompt count added. The second has no
  // http_status_counts, which gives null, whereas the first has an empty object, which stays {}.
  m.repeat_points = {
      point(4, 100, R"({"completed":100,"failure_counts":{},"http_status_counts":{}})", 255.0,
            270.0),
      point(4, 100, R"({"completed":98,"failure_counts":{"decode_timeout":2}})", 255.0, 270.0)};
  // Three values for two repeats: the first equals the goodput of the ladder's own point at 4.
  // Their mean is 1.2 and their sample deviation, dividing by n - 1, is 0.12, hence cv_primary
  // 0.1.
  m.repeat_values = std::vector<double>{1.2, 1.32, 1.08};
  ladder::KvCapacity cap;
  // The capacity figures agree with each other: 27645 blocks of 16 tokens make 442320 tokens, and
  // dividing by 8192 or by 1152 and rounding down gives 53 and 383 seats.
  cap.seats_at_max_model_len = 53.0;
  cap.kv_tokens = 442320.0;
  cap.seats_at_profile = 383.0;  // decode_heavy: 1152 tokens per request
  cap.num_gpu_blocks = 27645.0;
  cap.block_size = 16.0;
  cap.max_model_len = 8192.0;
  cap.basis = "kv_blocks";
  m.kv_capacity = cap;
  ProbeMeasured probe;
  probe.ttft_ms = 45.678;
  probe.itl_ms = 8.123;
  probe.output_tokens = 32;
  in.probe = probe;
  in.max_parallel = 8;
  // Expected as "output_len_policy":"sampled"; the runs that leave this flag alone get "fixed".
  in.sampled = true;
  in.profile = LoadProfile::DecodeHeavy;

  EXPECT_EQ(
      dump_compact(build_metrics_blob(in)),
      R"({"capacity":{"basis":"kv_blocks","inputs":{"block_size":16.0,"max_model_len":8192.0,)"
      R"("num_gpu_blocks":27645.0},"kv_capacity":53.0,"kv_tokens":442320.0,)"
      R"("seats_at_profile":383.0},)"
      R"("env_quality":{"thermal_throttled":true,"warnings":["thermal_throttle"]},)"
      R"("env_warnings":["thermal_throttle"],)"
      R"("failed_points":[{"bisection":true,"concurrency":7,)"
      R"("failure_counts":{"first_token_timeout":175},"http_status_counts":{},)"
      R"("num_prompts":175}],)"
      R"("generator":"native-closed-loop","ladder":[)"
      R"({"concurrency":1,"num_prompts":15,"power":{"avg_w":150.0,"max_w":155.5},"result":)" +
          kC1 +
          R"(},{"concurrency":8,"num_prompts":200,"power":{"avg_w":350.5,"max_w":365.0},)"
          R"("result":)" +
          kC8 +
          R"(},{"concurrency":2,"num_prompts":100,"power":{"avg_w":210.0,"max_w":222.2},)"
          R"("result":)" +
          kC2 +
          R"(},{"concurrency":4,"num_prompts":100,"power":{"avg_w":260.0,"max_w":null},)"
          R"("result":)" +
          kC4 +
          R"(},{"bisection":true,"concurrency":6,"num_prompts":150,)"
          R"("power":{"avg_w":300.0,"max_w":310.0},"result":)" +
          kC6 +
          R"(}],"max_parallel_requests":8,"objective":"serving",)"
          R"("probe":{"failure_reason":null,"itl_ms":8.12,"output_tokens":32,"timed_out":false,)"
          R"("ttft_ms":45.68},"profile":"decode_heavy",)"
          R"("repeats":{"attempts":[{"completed":100,"concurrency":4,"failure_counts":{},)"
          R"("http_status_counts":{},"num_prompts":100},{"completed":98,"concurrency":4,)"
          R"("failure_counts":{"decode_timeout":2},"http_status_counts":null,)"
          R"("num_prompts":100}],"metric":"request_goodput","objective":"serving",)"
          R"("values":[1.2,1.32,1.08]},)" +
          kSlo +
          R"(,"solidity":{"completion_integrity":0.75,"error_rate_by_concurrency":[)"
          R"({"concurrency":1,"error_rate":0.0},{"concurrency":8,"error_rate":0.05},)"
          R"({"concurrency":2,"error_rate":0.0},{"concurrency":4,"error_rate":0.0},)"
          R"({"concurrency":6,"error_rate":0.0},{"concurrency":7,"error_rate":1.0}]},)"
          R"("suite":"bench-v2","truncated":null,"version":6,"vram_peak_gb":71.25,)"
          R"("workload":{"output_len_policy":"sampled","seed":20260711}})");

  // Integrity is completed over requested prompts, failed point included and repeats excluded: 555
  // / (565 + 175) = 0.75. Single-stream speed is 1000 / 8.0 = 125 from the mean TPOT at
  // concurrency 1, not that point's throughput of 120. Power columns take the highest readings,
  // 350.5 and 365, and the median ITL of 7.996 is rounded to 8.0.
  const auto summary = ladder::summarize_ladder(in.points, in.measures, in.vram_peak_gb);
  EXPECT_EQ(dump_compact(columns_json(summary, std::nullopt)),
            R"({"avg_power_w":350.5,"c_slo_max":6,"completion_integrity":0.75,)"
            R"("cv_primary":0.1,"e2e_p50_ms":2100.5,"e2e_p99_ms":2300.0,"error_rate_max":1.0,)"
            R"("goodput_concurrency":4,"goodput_rps":1.2,"incumbent_benchmark_id":null,)"
            R"("itl_p50_ms":8.0,"itl_p99_ms":11.25,"kv_capacity":53.0,"max_power_w":365.0,)"
            R"("pruned_bar_metric":null,"pruned_bar_value":null,"pruned_rung":null,)"
            R"("slo_version":"ttft1000-itl50-p99","tokens_per_sec_multi":800.0,)"
            R"("tokens_per_sec_single":125.0,"ttft_ms":45.0,"ttft_p50_ms":44.0,)"
            R"("ttft_p99_ms":61.0,"vram_peak_gb":71.25})");
}

// Interactive with bar itl_p50_ms 20 (margin 0.1): the first point's median ITL of 25 ms is
// out of reach, so the run stops after it. No GPU telemetry; the probe got no response.
TEST(GoldenDocuments, DominatedRun) {
  MetricsInputs in;
  in.env_summary = Json{{"samples", 0}};
  in.points = {point(1, 15, R"({"completed":15,"median_itl_ms":25.0,"output_throughput":40.0})",
                     std::nullopt, std::nullopt)};
  in.measures.objective = Objective::Interactive;
  // Without a response the measured fields are null, timed_out included, where a measured probe
  // has false there and a null failure_reason.
  in.probe = ProbeNoResponse{RequestFailureReason::ConnectionFailed};
  // Surfaces as "truncated". The "pruned" object comes from in.pruning instead, so a dominated run
  // sets both.
  in.stop_reason = "dominated";
  // In order: incumbent id, bar metric, bar value, bound reached, rung. With the margin of 0.1 the
  // bar of 20 allows up to 22 ms, and 25 is beyond it. The negative id must pass through
  // unchanged.
  const PruningOutcome outcome{-42, "itl_p50_ms", 20.0, 25.0, 1};
  in.pruning = outcome;
  in.max_parallel = 8;
  in.profile = LoadProfile::Balanced;

  EXPECT_EQ(dump_compact(build_metrics_blob(in)),
            std::string(R"({"env_quality":{"samples":0},"failed_points":[],)"
                        R"("generator":"native-closed-loop","ladder":[{"concurrency":1,)"
                        R"("num_prompts":15,"power":{"avg_w":null,"max_w":null},)"
                        R"("result":{"completed":15,"median_itl_ms":25.0,)"
                        R"("output_throughput":40.0}}],"max_parallel_requests":8,)"
                        R"("objective":"interactive","probe":{"failure_reason":)"
                        R"("connection_failed","itl_ms":null,"output_tokens":null,)"
                        R"("timed_out":null,"ttft_ms":null},"profile":"balanced",)"
                        R"("pruned":{"bar_metric":"itl_p50_ms","bar_value":20.0,"bound":25.0,)"
                        R"("incumbent_benchmark_id":-42,"rung":1},)") +
                kSlo +
                R"(,"solidity":{"completion_integrity":1.0,"error_rate_by_concurrency":[)"
                R"({"concurrency":1,"error_rate":0.0}]},"suite":"bench-v2",)"
                R"("truncated":"dominated","version":6,"vram_peak_gb":null,)"
                R"("workload":{"output_len_policy":"fixed","seed":20260711}})");

  // With no mean TPOT in the statistics, single-stream speed falls back to the output throughput,
  // so both speed columns read 40.
  const auto summary = ladder::summarize_ladder(in.points, in.measures, std::nullopt);
  EXPECT_EQ(dump_compact(columns_json(summary, outcome)),
            R"({"avg_power_w":null,"c_slo_max":null,"completion_integrity":1.0,)"
            R"("cv_primary":null,"e2e_p50_ms":null,"e2e_p99_ms":null,"error_rate_max":0.0,)"
            R"("goodput_concurrency":null,"goodput_rps":null,"incumbent_benchmark_id":-42,)"
            R"("itl_p50_ms":25.0,"itl_p99_ms":null,"kv_capacity":null,"max_power_w":null,)"
            R"("pruned_bar_metric":"itl_p50_ms","pruned_bar_value":20.0,"pruned_rung":1,)"
            R"("slo_version":"ttft1000-itl50-p99","tokens_per_sec_multi":40.0,)"
            R"("tokens_per_sec_single":40.0,"ttft_ms":null,"ttft_p50_ms":null,)"
            R"("ttft_p99_ms":null,"vram_peak_gb":null})");
}

TEST(ColumnsJson, PruningWithoutIncumbentAndNonFiniteValues) {
  ladder::LadderSummary s;
  s.slo_version = "ttft1000-itl50-p99";
  // JSON has no NaN or infinity, so both must turn into null, as must the infinite bar value
  // below.
  s.vram_peak_gb = std::numeric_limits<double>::quiet_NaN();
  s.goodput_rps = std::numeric_limits<double>::infinity();
  const PruningOutcome outcome{std::nullopt, "tokens_per_sec_multi",
                               std::numeric_limits<double>::infinity(), 700.0, 8};
  const Json cols = columns_json(s, outcome);
  // The same 24 keys as in the golden documents: a column without a value is null, never dropped.
  EXPECT_EQ(cols.size(), 24u);
  EXPECT_TRUE(cols["incumbent_benchmark_id"].is_null());
  EXPECT_EQ(cols["pruned_bar_metric"], "tokens_per_sec_multi");
  EXPECT_TRUE(cols["pruned_bar_value"].is_null());
  EXPECT_EQ(cols["pruned_rung"], 8);
  EXPECT_TRUE(cols["vram_peak_gb"].is_null());
  EXPECT_TRUE(cols["goodput_rps"].is_null());
}

TEST(MetricsBlob, RepeatsWithoutValues) {
  // Repeat points but fewer than two values: "values" is null; no objective: "metric" null.
  MetricsInputs in;
  // A completed count of zero is a real value and stays 0, unlike the absent failure counts, which
  // become null.
  in.measures.repeat_points = {point(2, 100, R"({"completed":0})", std::nullopt, std::nullopt)};
  const Json blob = build_metrics_blob(in);
  EXPECT_EQ(dump_compact(blob["repeats"]),
            R"({"attempts":[{"completed":0,"concurrency":2,"failure_counts":null,)"
            R"("http_status_counts":null,"num_prompts":100}],"metric":null,"objective":null,)"
            R"("values":null})");
  // Environment keys vanish when nothing was supplied, but "probe" remains as null, so a reader
  // has to handle both forms.
  EXPECT_FALSE(blob.contains("env_warnings"));
  EXPECT_FALSE(blob.contains("env_quality"));
  EXPECT_TRUE(blob["probe"].is_null());
}

}  // namespace
}  // namespace tavrin::reduce
