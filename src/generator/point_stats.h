// The point statistics: one point's samples condensed into the JSON object that the point line,
// the phase driver and the ladder arithmetic read by key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "stream/sample.h"
#include "jsonval/jsonval.h"

namespace tavrin::generator {

// Reduces the samples of one point (any order) to the statistics object:
//   counts   "completed", "good" (within suite::v2::slo_latency), "short_stops", "total_output_tokens", "num_prompts" (integers)
//   latency  "mean_"/"median_"/"p99_" + "ttft"/"itl"/"tpot"/"e2el" + "_ms" (float or null),
//            over completed samples only
//   rates    "output_throughput" == "total_token_throughput", "request_throughput",
//            "request_goodput": per second of the unrounded `duration_s` (float, null if not
//            finite)
//   answer   only when some completed reply carried reasoning or tool calls:
//            "mean_"/"median_"/"p99_ttfa_ms" (time to first answer, over the completed replies
//            that had an answer) and "mean_reasoning_tokens" (per completed request, 2 decimals)
//   failures "failure_counts" {reason name: count}, "http_status_counts" {"503": count}
//   "duration_s" rounded to two decimals.
// `duration_s` is the point's wall-clock duration in seconds and must be greater than zero.
jsonval::Json reduce_point(std::span<const stream::RequestSample> samples, std::uint32_t num_prompts,
                           double duration_s);

// A send lag p99 above this while no request waited for a slot: the client itself fell behind
// its schedule, and the schedule-based latencies include its delay.
inline constexpr double CLIENT_BEHIND_LAG_MS = 1.0;

// The open-loop view of a point whose samples carry a schedule (scheduled_ms, send_lag_ms,
// queue_wait_ms), added to its statistics by the caller:
//   "offered_rps"    the rate asked for
//   "scheduled_rps"  the drawn schedule's own rate (given by the caller; null when unknown)
//   "achieved_rps"   (sent - 1) / (last send - first send), null with fewer than two sends
//   "send_lag_ms", "queue_wait_ms"  {"max","p50","p99"} over every request
//   "waited"         requests that waited for a slot (queue wait above 0)
//   "ttft_from_schedule_ms", "e2e_from_schedule_ms"  {"p50","p99"} over completed requests:
//                    their latency counted from the scheduled instant (latency + send lag)
//   "client_behind"  send lag p99 above CLIENT_BEHIND_LAG_MS while no request waited
jsonval::Json reduce_schedule(std::span<const stream::RequestSample> samples, double offered_rps,
                              std::optional<double> scheduled_rps);
// The share (0..1) of the gaps between content events, over the completed samples, whose two
// events came in one read of the response: gaps that measure how the events were delivered
// rather than when the engine produced them. None when no completed sample has a gap.
std::optional<double> burst_share(std::span<const stream::RequestSample> samples);

}  // namespace tavrin::generator
