// What the files of a saved run are called and how their figures are read, shared by the run
// that writes them, the terminal summary and the report that read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::saved_run {

inline constexpr std::string_view kRunFile = "run.jsonl";
inline constexpr std::string_view kRequestsFile = "requests.jsonl";
inline constexpr std::string_view kMetaFile = "run-meta.json";
// The engine's own metrics read during the run, one line per read.
inline constexpr std::string_view kEngineMetricsFile = "engine-metrics.jsonl";
// The largest saved file a reader takes (a run of millions of requests stays below it): past
// it, or not a regular file at all (a FIFO, /dev/zero), it is refused by name.
inline constexpr std::uint64_t kSavedFileLimit = std::uint64_t{2} << 30;

// A point is near saturation when the client's busiest event-loop thread was busy for more than
// this share of the point's duration ("client_busy"): its latencies may include client delay.
inline constexpr double kNearSaturation = 0.8;
inline constexpr std::string_view kNearSaturationText =
    "client near saturation: latencies may include client delay";

// A rate point whose send lag p99 exceeded 1 ms while no request waited for a slot
// ("client_behind" in its statistics): the client itself fell behind its schedule.
inline constexpr std::string_view kClientBehindText =
    "client behind schedule: send lag p99 above 1 ms with no request waiting for a slot";
// A point's events arrived in bursts when more than this share of its gaps between content
// events fell within one read of the response ("burst_share"): its inter-token latencies then
// describe the bursts, and its median gap is one of them.
inline constexpr double kBursts = 0.5;
// Whether a burst share says so; none (no gap between events) says nothing.
constexpr bool in_bursts(std::optional<double> share) { return share && *share > kBursts; }
inline constexpr std::string_view kBurstsText =
    "events arrived in bursts: a proxy or the engine batches them; ITL describes the bursts, "
    "not the engine's token pace";

// A point of prompts meant to share no beginning whose engine served more than this share of
// their prompt tokens from its prefix cache ("prefix_cache_hit_rate"): its TTFT includes hits.
inline constexpr double kPrefixCacheNotice = 0.10;
inline constexpr std::string_view kPrefixCacheText =
    "of prompt tokens from the engine's prefix cache: TTFT includes cache hits";

// A point whose replies all thought and none reached an answer or a tool call: its time to
// first answer has no value.
inline constexpr std::string_view kNoAnswerText = "no answer after thinking";

// The run's goodput (the result column "goodput_rps") comes only from a point at concurrency 2 or
// more with at least 100 planned requests of which 99 % were good; a point's own good requests
// per second are no goodput. Why the run's figure is absent or 0, said alike by the summary and
// the report; none when it stands.
inline constexpr std::string_view kGoodputAbsentText =
    "withheld: no point at concurrency 2 or more with at least 100 requests";
inline constexpr std::string_view kGoodputZeroText =
    "no point at concurrency 2 or more with at least 100 requests had 99 % of them within the SLO";
constexpr std::optional<std::string_view> goodput_reason(std::optional<double> goodput_rps) {
  if (!goodput_rps) return kGoodputAbsentText;
  if (*goodput_rps == 0) return kGoodputZeroText;
  return std::nullopt;
}

// Latencies and shares in the saved files and the report keep six decimals: nanoseconds for a
// figure in ms, and no binary noise such as 2.4008990000000003.
inline constexpr int kSavedDecimals = 6;

}  // namespace tavrin::saved_run
