// The page's HTML tables: the runs' legend, the headline figures side by side and each run's
// points. Every text from a run file is escaped here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "report/run_data.h"

namespace tavrin::report {

// The colour that marks run `i` in the legend, the tables and every chart.
std::string_view run_colour(std::size_t i);

// The run's name in charts and table heads: its file name (see RunRecord::file_name), with
// " (N)" added, N its 1-based position, when another run has the same file name.
std::string short_name(std::span<const RunRecord> runs, std::size_t i);

// A figure for a person: "—" when absent, otherwise few enough digits to read at a glance.
std::string format_figure(std::optional<double> value);

void append_run_legend(std::string& html, std::span<const RunRecord> runs);
void append_saturation_banner(std::string& html, std::span<const RunRecord> runs);
void append_headline_table(std::string& html, std::span<const RunRecord> runs);
void append_point_tables(std::string& html, std::span<const RunRecord> runs);

}  // namespace tavrin::report
