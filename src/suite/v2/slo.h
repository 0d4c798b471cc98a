// The suite's service-level objective: its bounds, and the one verdict every consumer asks
// (the per-request "good" count, the ladder's and the rate search's point verdicts, the report).
#pragma once

#include <optional>
#include <string_view>

namespace tavrin::suite::v2 {

// Time to first token and time per output token, both inclusive; the share of a point's
// requests that must complete.
inline constexpr double kSloTtftMs = 1000.0;
inline constexpr double kSloItlMs = 50.0;
inline constexpr double kSloGoodFraction = 0.99;
inline constexpr std::string_view kSloVersion = "ttft1000-itl50-p99";

// Whether the latencies are within both bounds: none when either is unknown. Applied to one
// request's latencies (a "good" request) or to a point's p99s. A NaN is never within a bound.
std::optional<bool> slo_latency(std::optional<double> ttft_ms, std::optional<double> tpot_ms);

// Whether `failed` of `sent` requests is within the share allowed to fail (1 - kSloGoodFraction).
bool slo_failures(double failed, double sent);

// A point's verdict: false when too many of its requests failed, else slo_latency of its p99s.
std::optional<bool> slo_holds(double failed, double sent, std::optional<double> ttft_p99_ms,
                              std::optional<double> tpot_p99_ms);

}  // namespace tavrin::suite::v2
