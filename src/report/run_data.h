// What the report reads from one saved run: who ran what, and every measured point.
// Pure: texts in, records out; the files are read by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "jsonval/jsonval.h"
#include "saved_run/format.h"

namespace tavrin::report {

using saved_run::kNearSaturationText;

// One point line of the run. The point line itself carries only a digest of the statistics;
// when the run reached its result line, the full statistics of the same point (from the
// metrics blob's ladder) fill the other latencies. Absent = not recorded.
struct PointRecord {
  std::uint32_t index = 0;  // 0-based position among the run's point lines
  std::string phase;        // "ladder", "bisection", "repeat" or "rate"
  std::uint32_t concurrency = 0;
  std::uint32_t num_prompts = 0;
  std::optional<double> completed;    // requests that completed
  std::uint64_t failed = 0;           // requests that failed, all reasons
  std::optional<double> output_tps;   // output tokens per second
  std::optional<double> goodput_rps;  // requests per second meeting the good bounds
  std::optional<double> ttft_p50_ms;  // time to first token, median
  std::optional<double> ttft_p99_ms;  // time to first token, 99th percentile
  std::optional<double> itl_p50_ms;   // gap between content events, median
  std::optional<double> itl_p99_ms;   // gap between content events, 99th percentile
  std::optional<double> tpot_p99_ms;  // time per output token, 99th percentile
  std::optional<double> e2e_p50_ms;   // whole request, median
  std::optional<double> duration_s;   // the point's measured duration
  std::optional<double> avg_power_w;  // average board power over the point
  std::optional<double> max_power_w;  // highest power sample over the point
  std::optional<double> client_busy;  // 0..1, from the run's meta file
  // Open-loop points only (a point line with "offered_rps"): rates per second, latencies in ms.
  std::optional<double> offered_rps;      // the rate asked for
  std::optional<double> achieved_rps;     // the rate the requests were sent at
  std::optional<double> send_lag_p50_ms;  // sent minus scheduled
  std::optional<double> send_lag_p99_ms;
  std::optional<double> ttft_sched_p50_ms;  // time to first token from the scheduled instant
  std::optional<double> ttft_sched_p99_ms;
  bool client_behind = false;  // send lag p99 above 1 ms with no request waiting for a slot

  bool open_loop() const { return offered_rps.has_value(); }

  bool near_saturation() const { return client_busy && *client_busy > saved_run::kNearSaturation; }
};

struct RunRecord {
  std::string source;                        // the run file as the user named it
  std::optional<std::string> model;          // from the meta file only
  std::optional<std::string> profile;        // meta file, else the result line's metrics
  std::optional<std::string> objective;      // likewise
  std::optional<std::string> started_at;     // "YYYY-MM-DDTHH:MM:SSZ", meta file only
  std::optional<std::string> status;         // the result line's status, else the meta file's
  std::optional<std::string> bench_version;  // the corpus identity of the result line
  jsonval::Json columns;                     // the result columns; null without a result line
  std::vector<std::string> env_warnings;     // from the metrics blob
  std::optional<std::string> stop_reason;    // why the ladder stopped early
  std::optional<std::string> disqualified_reason;
  std::vector<PointRecord> points;  // in measurement order

  // "MODEL · PROFILE · OBJECTIVE · START": the parts that are known; the run's name (from
  // the file name) stands in for an unknown model.
  std::string label() const;
  // The short name of the run file: its folder's name for "run.jsonl", else its file name.
  std::string file_name() const;
};

// Reads a run file's text (JSON lines) and, when present, its meta file's text. Blank lines
// are skipped; a last line cut short (no newline, not JSON) is ignored, as an interrupted
// writer may leave it. Failure: a Usage error naming `source` when a line is not a JSON
// object with an "event" text, or when the meta file is not a JSON object.
Expected<RunRecord> read_run(std::string_view lines, std::optional<std::string_view> meta,
                             std::string source);

}  // namespace tavrin::report
