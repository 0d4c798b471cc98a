/*
 * Turns the runs' points into one CSV text. A first pass over the points settles which optional
 * column groups the text needs, and a second writes the rows; header and rows are built from the
 * same three flags, which keeps cells under their names. The figure arrays below drive both sides,
 * while the literal header strings have their cells written by hand in the row builder and must be
 * changed together with it. Text from a run goes through the quoting helper, and optional numbers
 * go through the number formatter, which turns an absent value into an empty cell.
 */
#include "report/csv.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "report/tables.h"

namespace tavrin::report {

namespace {

using figures::Figure;

// The columns, in order: the point, its figures, its verdict and marks, its rate figures (empty
// for a closed-loop point); then, only when some point of the runs has them, the answer's
// figures and the rate points' schedule and host.
constexpr std::string_view kPointHeader =
    "run,label,point,phase,concurrency,completed,planned,failed";
// Read by csv_header for the names and by point_row for the cells, so a figure added or moved here
// changes both at once.
constexpr Figure kPointFigures[] = {Figure::OutputTps, Figure::GoodputRps, Figure::TtftP50,
                                    Figure::TtftP99,   Figure::ItlP50,     Figure::ItlP99,
                                    Figure::TpotP99,   Figure::E2eP50,     Figure::AvgPower,
                                    Figure::MaxPower};
// Starts with a comma because it is joined straight onto the figure names; point_row writes the
// four matching cells by hand, in this order.
constexpr std::string_view kMarksHeader = ",slo,client_busy,bursts,figures_from";
constexpr Figure kRateFigures[] = {Figure::OfferedRps,   Figure::AchievedRps,
                                   Figure::SendLagP50,   Figure::SendLagP99,
                                   Figure::TtftSchedP50, Figure::TtftSchedP99};
constexpr Figure kAnswerFigures[] = {Figure::TtfaP50, Figure::TtfaP99,
                                     Figure::ReasoningTokensMean};
// A workload of the user's own whose prompts the engine counted.
constexpr Figure kPromptFigures[] = {Figure::PromptTps, Figure::PromptOutputTps};
// Six names for the six values that point_row lists in its rate loop; client_cpu is filled from
// the host's "process_cpu".
constexpr std::string_view kRateHeader =
    ",scheduled_req_s,waited,schedule_spread_req_s,load_1m,processors,client_cpu";

std::string column_names(std::span<const Figure> figures) {
  std::string names;
  for (Figure f : figures) {
    names += ',';
    names += figures::info(f).column;
  }
  return names;
}

// An absent figure still gets its comma, otherwise the later cells of the row would slide under
// the wrong names.
void append_cells(std::string& row, const PointRecord& p, std::span<const Figure> figures) {
  for (Figure f : figures) {
    row += ',';
    row += csv_number(p.figure(f));
  }
}

}  // namespace

// Three steps whose order matters: repair the UTF-8, lead with an apostrophe, then quote. The text
// =a,"b" first becomes '=a,"b" and then "'=a,""b""".
std::string text_cell(std::string_view text) {
  std::string cell = jsonval::lossy_utf8(text);
  // A tab or a line end first is passed over by a spreadsheet, which then reads what follows.
  if (!cell.empty() && std::string_view("=+-@\t\r\n").find(cell.front()) != std::string_view::npos) {
    // Put in before the quoting test, so that the apostrophe ends up inside the quotes as part of
    // the cell's value.
    cell.insert(cell.begin(), '\'');
  }
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

namespace {

std::string_view slo_cell(const PointRecord& p) {
  const std::optional<bool> met = p.slo_met();
  return !met ? "" : *met ? "met" : "missed";
}

// Any value without a case of its own, a newly added one included, comes out as "point lines".
std::string_view source_cell(FigureSource source) {
  switch (source) {
    case FigureSource::ResultLine:
      return "result line";
    case FigureSource::SavedRequests:
      return "saved requests";
    case FigureSource::PointLines:
      break;
  }
  return "point lines";
}

// Decided once for the whole text and not per row, since all rows must have as many cells as the
// header.
struct Extras {
  bool answer = false;
  bool rate = false;
  bool prompt = false;
};

std::string point_row(std::span<const RunRecord> runs, std::size_t i, const PointRecord& p,
                      Extras extras) {
  const RunRecord& run = runs[i];
  std::string row = text_cell(short_name(runs, i)) + "," + text_cell(run.label()) + ",";
  // The index counts from 0 and the table from 1: index 0 is point 1.
  row += std::to_string(p.index + 1) + "," + text_cell(p.phase) + "," +
         std::to_string(p.concurrency) + "," + csv_number(p.completed) + "," +
         std::to_string(p.num_prompts) + "," + std::to_string(p.failed);
  append_cells(row, p, kPointFigures);
  row += ',';
  row += slo_cell(p);
  row += ',';
  row += csv_number(p.client_busy);
  row += ',';
  // An unset share leaves the cell empty, which keeps "unknown" apart from a measured "no".
  if (p.burst_share) row += p.bursts() ? "yes" : "no";
  row += ',';
  row += source_cell(p.figures_from);
  append_cells(row, p, kRateFigures);  // empty for a closed-loop point
  if (extras.answer) append_cells(row, p, kAnswerFigures);
  // Tests the flag for the whole text, not p.open_loop(): a closed-loop point beside a rate point
  // needs these six cells too.
  if (extras.rate) {
    for (const auto& v : {p.scheduled_rps, p.waited, p.spread_rps, jsonval::num(p.host, "load_1m"),
                          jsonval::num(p.host, "processors"),
                          jsonval::num(p.host, "process_cpu")}) {
      row += ',';
      row += csv_number(v);
    }
  }
  if (extras.prompt) append_cells(row, p, kPromptFigures);
  return row + "\r\n";
}

}  // namespace

// Prints a fixed number of decimals, then trims: 12.5 goes from "12.500000" to "12.5", and 3 from
// "3.000000" through "3." to "3". The zeros of 100 stay, because trimming stops at the decimal
// point.
std::string csv_number(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", saved_run::kSavedDecimals,
                jsonval::round_to(*value, saved_run::kSavedDecimals));
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  // A tiny negative value rounds to minus zero, which would otherwise be printed with its sign.
  if (out == "-0") out = "0";
  return out;
}

// The optional groups follow in the order answer, rate, prompt, the same order in which point_row
// appends them.
std::string csv_header(bool answer_columns, bool rate_columns, bool prompt_columns) {
  std::string header = std::string(kPointHeader) + column_names(kPointFigures) +
                       std::string(kMarksHeader) + column_names(kRateFigures);
  if (answer_columns) header += column_names(kAnswerFigures);
  if (rate_columns) header += kRateHeader;
  if (prompt_columns) header += column_names(kPromptFigures);
  return header;
}

std::string points_csv(std::span<const RunRecord> runs) {
  Extras extras;
  for (const RunRecord& run : runs) {
    for (const PointRecord& p : run.points) {
      // One point with the figures is enough to add the columns for all runs; the flags are never
      // set back.
      extras.answer = extras.answer || p.answer_figures;
      extras.rate = extras.rate || p.open_loop();
      extras.prompt = extras.prompt || p.values[Figure::PromptTps].has_value() ||
                      p.values[Figure::PromptOutputTps].has_value();
    }
  }
  // With no runs or no points the result is this header line alone.
  std::string text = csv_header(extras.answer, extras.rate, extras.prompt) + "\r\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (const PointRecord& p : runs[i].points) text += point_row(runs, i, p, extras);
  }
  return text;
}

}  // namespace tavrin::report
