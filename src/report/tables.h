// The page's HTML tables: the runs' legend, the headline figures side by side and each run's
// points. Every text from a run file is escaped here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "figures/figures.h"
#include "ladder/rate_verdict.h"
#include "report/run_data.h"

namespace tavrin::report {

// The colour that marks run `i` in the legend, the tables and every chart.
std::string_view run_colour(std::size_t i);

// A table head cell for each figure, its heading (figures::heading) escaped.
std::string figure_heads(std::span<const figures::Figure> figures);

// A small square of run `i`'s colour, for a heading or a legend.
std::string swatch(std::size_t i);

// The run's name in charts and table heads: its file name (see RunRecord::file_name), with
// " (N)" added, N its 1-based position, when another run has the same file name.
std::string short_name(std::span<const RunRecord> runs, std::size_t i);

// The conversations' table of a run (its points with "sessions") and a chart of TTFT by turn
// index in run `colour`'s colour; nothing when no point has them.
void append_sessions_table(std::string& html, const RunRecord& run, std::size_t colour);

// A figure for a person: "—" when absent, otherwise few enough digits to read at a glance.
std::string format_figure(std::optional<double> value);

// A count for a person: a whole number ("75"), "—" when absent.
std::string format_count(std::optional<double> value);

// "met", "missed" (marked up) or "—": the SLO verdict of a point (PointRecord::slo_met).
std::string_view slo_mark(const PointRecord& p);

// Where the SLO edge of the run's rate points lies against the rates tried (ladder::rate_edge
// over its rate points, repeats left out); none without rate points.
std::optional<ladder::RateEdge> rate_edge_of(const RunRecord& run);

// The rate point the headline describes: the first measured at the highest rate that met the
// SLO (rate_edge_of), else at the highest rate tried, repeats left out; none without rate points.
const PointRecord* headline_rate_point(const RunRecord& run);

// Where the SLO edge of the run's rate points lies against the rates tried, in words
// (ladder::rate_edge_text over its rate points, repeats left out); empty without rate points.
std::string rate_verdict(const RunRecord& run);

// The rate points of a run: offered, scheduled and achieved rate, the requests that waited for
// a slot, send lag, time to first token from the send and from the schedule, the SLO verdict
// and the marks (client behind its schedule, with what the machine was doing; too few requests
// for the step between rates), after a line with the run's rate verdict.
void append_rate_table(std::string& html, const RunRecord& run);

// With two runs or more: the points the runs have in common (the same kind and concurrency, or
// the same offered rate), figure by figure side by side, each run's ratio to the first, and
// whether the difference stays within the runs' own spread where they record one.
void append_compare_table(std::string& html, std::span<const RunRecord> runs);

// The prompt lengths asked against the engine's counts, and the chats' time to first token by
// turn with the engine's prompt count, for the points of a workload of the user's own.
void append_workload_table(std::string& html, const RunRecord& run);
// Time to first token against time to first answer, for the points whose replies carried
// reasoning or tool calls.
void append_answer_table(std::string& html, const RunRecord& run);

void append_run_legend(std::string& html, std::span<const RunRecord> runs);
void append_saturation_banner(std::string& html, std::span<const RunRecord> runs);
void append_headline_table(std::string& html, std::span<const RunRecord> runs);
void append_point_tables(std::string& html, std::span<const RunRecord> runs);

}  // namespace tavrin::report
