// The page's parts about runs over time (see run_data.h's PointRecord::seconds and
// RunRecord::engine_metrics).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "jsonval/jsonval.h"
#include "report/run_data.h"

namespace tavrin::report {

// A point's short name on the timeline and in its tables: "ladder c=8", "rate 12.5 req/s".
std::string point_name(const PointRecord& p);
// For each run with per-second figures: its timeline's heading, note, point picker and canvases.
void append_timeline_section(std::string& html, std::span<const RunRecord> runs);
// For each run with figures from requests on the run's clock: each point's whole span beside
// its steady window, and its tails with failures counted.
void append_steady_tables(std::string& html, std::span<const RunRecord> runs);
// The timeline's data for the page's script: {"points": [{"index", "name", "from_s", "to_s",
// "steady": [from_s, to_s] or null, "seconds": [[t_s, in_flight, completions, failures,
// output_tps, ttft_p50_ms, ttft_p99_ms, gap_p99_ms, queued, send_lag_p50_ms, send_lag_p99_ms],
// ...]}], "engine": {...} or null}; queued (requests due but not yet sent, averaged over the
// second) and the send lags are null on a closed-loop point;
// null when the run has no per-second figures.
jsonval::Json timeline_json(const RunRecord& run);

// A line of requests.jsonl as the timeline reads it.
timeline::TimedRequest timed_request(const jsonval::Json& line);
// Gives the point its seconds, steady window and figures over time from its requests.
void fill_point_over_time(PointRecord& p, const std::vector<timeline::TimedRequest>& requests);

}  // namespace tavrin::report
