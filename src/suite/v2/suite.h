// The "bench-v2" suite: load profiles, objectives, image specification, scalar constants,
// the published constants document and the concurrency ladder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/v2/slo.h"

namespace tavrin::suite::v2 {

enum class LoadProfile : std::uint8_t {
  Balanced = 0,
  PrefillHeavy = 1,
  DecodeHeavy = 2,
  ContextMax = 3,
  Vision = 4,
};
inline constexpr LoadProfile kAllProfiles[] = {LoadProfile::Balanced, LoadProfile::PrefillHeavy,
                                               LoadProfile::DecodeHeavy, LoadProfile::ContextMax,
                                               LoadProfile::Vision};

enum class Objective : std::uint8_t {
  Interactive = 0,
  SingleShot = 1,
  Serving = 2,
  Throughput = 3,
  Efficiency = 4,
  Rate = 5,  // open-loop load at request rates; not one of the suite's published objectives
};
// The suite's objectives, as the constants document publishes them. The open-loop objective
// `Rate` is not among them: the suite's tables stay as they are.
inline constexpr Objective kAllObjectives[] = {Objective::Interactive, Objective::SingleShot,
                                               Objective::Serving, Objective::Throughput,
                                               Objective::Efficiency};

// Image input of a profile: images per request and their size in pixels.
struct ImageSpec {
  std::uint32_t count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSpec&) const = default;
};
// "ImageSpec { count: 1, width: 336, height: 336 }"
std::string image_spec_debug(const ImageSpec& spec);
// "Some(ImageSpec { ... })" or "None"
std::string image_spec_debug(const std::optional<ImageSpec>& spec);

// --- Profiles -------------------------------------------------------------------------------
std::string_view profile_name(LoadProfile p);
std::optional<LoadProfile> parse_profile(std::string_view name);  // exact, case-sensitive
double ttft_cap_ms(LoadProfile p);  // TTFT disqualification cap, also the probe's first-token cap
double itl_cap_ms(LoadProfile p);   // ITL disqualification cap
std::optional<ImageSpec> image_spec(LoadProfile p);  // vision only: {1, 336, 336}
// Output length of a request when the corpus has no sampled lengths.
std::uint32_t fixed_output_len(LoadProfile p);

// --- Objectives -----------------------------------------------------------------------------
std::string_view objective_name(Objective o);
std::optional<Objective> parse_objective(std::string_view name);  // exact, case-sensitive
std::string_view primary_point(Objective o);   // "c1", "goodput" or "saturation"
std::string_view primary_field(Objective o);   // point-statistics key of the primary value
bool per_watt(Objective o);
std::string_view bar_metric(Objective o);      // pruning bar name
bool higher_is_better(Objective o);
bool sampled_output_lens(Objective o);         // output length policy "sampled" (serving only)
std::string_view output_len_policy(Objective o);  // "sampled" or "fixed"

// --- Scalar constants (the SLO's are in slo.h) ----------------------------------------------
inline constexpr std::string_view kSuite = "bench-v2";
inline constexpr std::uint32_t kMetricsBlobVersion = 6;
inline constexpr double kPruningMargin = 0.1;
inline constexpr std::uint32_t kSuiteSeed = 20260711;
inline constexpr std::uint32_t kCorpusConversations = 1000;
inline constexpr std::uint32_t kMinOutputTokens = 16;
inline constexpr double kOutputLenSigma = 0.6;
inline constexpr std::uint32_t kSharegptMaxTotalTokens = 2048;
inline constexpr double kLadderPointTargetSeconds = 75.0;
inline constexpr std::uint32_t kMinPromptsC1 = 15;
inline constexpr std::uint32_t kMinPromptsGoodputPoint = 100;
inline constexpr std::uint32_t kMaxPromptsPerPoint = 2000;
inline constexpr double kLadderPlateauGain = 0.05;
inline constexpr std::uint32_t kSloBisectionMaxSteps = 3;
inline constexpr std::uint32_t kBenchRepeats = 3;
inline constexpr std::string_view kCapacityMetricCacheInfo = "vllm:cache_config_info";
inline constexpr std::string_view kEnvWarnings[] = {
    "thermal_throttle", "clock_below_bucket",        "cpu_below_floor",
    "pcie_errors",      "pcie_bandwidth_low",        "output_length_not_imposed"};

// The constants document: pretty JSON, two-space indent, keys in byte order, no final newline.
std::string constants_json();

// Powers of two below max(max_parallel, 1), then that maximum; ascending, distinct.
std::vector<std::uint32_t> ladder_concurrencies(std::uint32_t max_parallel);
// 1, then the top (if above 1), then the rest ascending.
std::vector<std::uint32_t> progressive_order(std::uint32_t max_parallel);

}  // namespace tavrin::suite::v2
