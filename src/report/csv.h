// The runs' points as CSV (RFC 4180), for spreadsheets: one header line, then one row per
// measured point of every run, with the columns of the report's point tables. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "report/run_data.h"

namespace tavrin::report {

// The header's column names, in order:
//   run, label, point, phase, concurrency, completed, planned, failed, output_tok_s,
//   goodput_req_s, ttft_p50_ms, ttft_p99_ms, itl_p50_ms, itl_p99_ms, tpot_p99_ms, e2e_p50_ms,
//   avg_power_w, max_power_w, slo, client_busy, bursts, figures_from
// Numbers are plain decimals with at most six places; an absent value is an empty cell. "slo"
// is "met", "missed" or empty; "client_busy" a share 0..1; "bursts" "yes" or "no" (empty when
// unknown); "figures_from" "result line", "saved requests" or "point lines". Then, filled for
// rate points: offered_req_s, achieved_req_s, send_lag_p50_ms, send_lag_p99_ms,
// sched_ttft_p50_ms, sched_ttft_p99_ms. When a run has replies with reasoning or tool calls:
// ttfa_p50_ms, ttfa_p99_ms, reasoning_tokens_mean. When a run has rate points, last:
// scheduled_req_s, waited, schedule_spread_req_s, load_1m, processors, client_cpu (the
// point's "host"). When a point has the engine's prompt tokens per second (a workload of the
// user's own), at the very end: prompt_tok_s, prompt_output_tok_s. Lines end in CRLF.
std::string points_csv(std::span<const RunRecord> runs);

// The header line above, without its line end: with the answer's columns when
// `answer_columns`, with the rate points' last columns when `rate_columns`, with the prompt
// columns when `prompt_columns`. Figure columns are
// spelled as figures::FigureInfo::column.
std::string csv_header(bool answer_columns, bool rate_columns, bool prompt_columns = false);

// A text cell: quoted when it holds a separator, a quote or a line end. A text a spreadsheet
// would take for a formula (it begins with = + - @, or with a tab or a line end, which a
// spreadsheet passes over) is led by an apostrophe, so a run file's text is never run as one.
std::string text_cell(std::string_view text);

// `value` with at most six decimals and no trailing zeros ("12.5", "0.000123", "3"); empty
// when absent or not finite.
std::string csv_number(std::optional<double> value);

}  // namespace tavrin::report
