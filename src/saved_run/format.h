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

// A rate point whose send lag p99 exceeded 1 ms while no request waited for a slot
// ("client_behind" in its statistics): the client itself fell behind its schedule.
inline constexpr std::string_view kClientBehindText =
    "client behind schedule: send lag p99 above 1 ms with no request waiting for a slot";

}  // namespace tavrin::saved_run
