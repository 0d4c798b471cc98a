// The summary a person reads on a terminal when a run ends: a table of the measured points and
// the headline figures, in plain text that can be pasted anywhere. Pure formatting over the
// protocol lines the run wrote and the statistics behind its point lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonval/jsonval.h"
#include "saved_run/format.h"

namespace tavrin::terminal {

using saved_run::kNearSaturation;
using saved_run::kNearSaturationText;
using saved_run::kBursts;
using saved_run::kBurstsText;

// One measured point as the table shows it. Latencies in ms, rates per second.
struct SummaryRow {
  std::string phase;  // the point line's phase
  std::uint32_t concurrency = 0;
  std::optional<double> ok;      // completed requests
  std::optional<double> failed;  // requests with a failure reason
  std::optional<double> requests_per_s;
  std::optional<double> output_tokens_per_s;
  std::optional<double> ttft_p50_ms, ttft_p99_ms;
  std::optional<double> itl_p50_ms, itl_p99_ms;
  std::optional<double> e2e_p50_ms;
  std::optional<double> goodput_rps;
  bool near_saturation = false;
  bool bursts = false;  // its events arrived in bursts: its ITL describes the bursts
};

// The row of a point line's phase and concurrency, from the point's statistics object (the
// keys of the point statistics), the client's busiest-loop share and the point's burst share
// (generator::burst_share).
SummaryRow summary_row(std::string_view phase, std::uint32_t concurrency,
                       const jsonval::Json& stats, double client_busy,
                       std::optional<double> burst_share = std::nullopt);

// The table: a header, a rule, one line per row; "-" for an absent value; a near-saturation
// row ends with kNearSaturationText, a row whose events arrived in bursts with kBurstsText.
std::string format_table(std::span<const SummaryRow> rows);

// Where the headline's figures come from.
struct HeadlineSource {
  // The run ended before its result line: `result` holds only "columns" computed from the
  // points it measured (saved_run::columns_from_points).
  bool from_points = false;
  // The concurrency-1 point's events arrived in bursts: its ITL figures are marked.
  bool c1_bursts = false;
};

// The headline lines: the objective's primary figure in words with its unit, the service-level
// verdict with c_slo_max, the KV-cache capacity when it was read, the environment warnings and
// the status. `result` is the result line (or the columns of the measured points, see
// HeadlineSource), or null when there is neither; `objective` is the job's; `status` the run's
// status ("ok", ..., "failed", "interrupted").
std::vector<std::string> headline_lines(std::optional<std::string_view> objective,
                                        const jsonval::Json* result, std::string_view status,
                                        HeadlineSource source = {});

// Table, a blank line, then the headline; every line ends with a newline.
std::string format_summary(std::span<const SummaryRow> rows,
                           std::optional<std::string_view> objective, const jsonval::Json* result,
                           std::string_view status, HeadlineSource source = {});

}  // namespace tavrin::terminal
