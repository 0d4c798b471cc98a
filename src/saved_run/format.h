// What the files of a saved run are called and how their figures are read, shared by the run
// that writes them, the terminal summary and the report that read them.
#pragma once

#include <string_view>

namespace tavrin::saved_run {

inline constexpr std::string_view kRunFile = "run.jsonl";
inline constexpr std::string_view kRequestsFile = "requests.jsonl";
inline constexpr std::string_view kMetaFile = "run-meta.json";

// A point is near saturation when the client's busiest event-loop thread was busy for more than
// this share of the point's duration ("client_busy"): its latencies may include client delay.
inline constexpr double kNearSaturation = 0.8;
inline constexpr std::string_view kNearSaturationText =
    "client near saturation: latencies may include client delay";

}  // namespace tavrin::saved_run
