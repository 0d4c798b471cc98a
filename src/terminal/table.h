// The plain-text tables of the summary: their columns, their cells and their layout (the
// module's own; the summary's tables and the engine table share them).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonval/jsonval.h"
#include "ladder/rate_verdict.h"
#include "terminal/summary.h"

namespace tavrin::terminal {

struct Column {
  const char* title;
  bool left;  // aligned left (text) rather than right (numbers)
};

// `value` with `decimals` decimals; "-" when absent.
std::string fixed(std::optional<double> value, int decimals);

// A latency in ms: one decimal, or three below 1 ms, where one would read as 0.0 on a fast engine.
std::string latency(std::optional<double> ms);

// The result line's column `key`; none without a result or that column.
std::optional<double> column(const jsonval::Json* result, const char* key);

// A row's marks, "; " between them: the client behind its schedule (the rate table only), near
// saturation, events in bursts.
std::string row_note(const SummaryRow& r, bool rate_table);

// The open-loop figures of a point's statistics; none without "offered_rps".
std::optional<RateFigures> rate_figures(const jsonval::Json& stats);

// The rate verdict of the rate rows, repeats left out.
ladder::RateEdge rows_edge(std::span<const SummaryRow> rows);
// The headline's primary line and SLO line of a rate run.
std::string rate_primary_line(const std::string& head, const ladder::RateEdge& edge,
                              const jsonval::Json* result);
std::string rate_slo_line(const ladder::RateEdge& edge, const jsonval::Json* result);

// A header, a rule and one line per body row (with its note after it, if any), each column as
// wide as its widest cell.
std::string layout(std::span<const Column> columns,
                   const std::vector<std::vector<std::string>>& body,
                   const std::vector<std::string>& notes);

}  // namespace tavrin::terminal
