// The open-loop part of the summary: a rate point's schedule figures, the rate table and the
// headline of a rate run.
#include <algorithm>

#include "figures/figures.h"
#include "ladder/rate_verdict.h"
#include "terminal/summary.h"
#include "terminal/table.h"

namespace tavrin::terminal {

using figures::Figure;
using jsonval::Json;

namespace {

// rate_cells returns its cells in this order and layout pairs them by index, so a column added or
// moved here needs the same change there.
constexpr Column kRateColumns[] = {
    {"phase", true},
    {"offered req/s", false},
    {"scheduled req/s", false},
    {"achieved req/s", false},
    {"waited", false},
    {"send lag p50 ms", false},
    {"send lag p99 ms", false},
    {"TTFT p50 ms", false},
    {"TTFT p99 ms", false},
    {"sched TTFT p50 ms", false},
    {"sched TTFT p99 ms", false},
    {"sched E2E p99 ms", false},
};

// Needs r.rate to be set; format_rate_table skips the other rows before calling it.
std::vector<std::string> rate_cells(const SummaryRow& r) {
  const RateFigures& f = *r.rate;
  return {r.phase,
          fixed(f.offered_rps, 2),
          fixed(f.scheduled_rps, 2),
          fixed(f.achieved_rps, 2),
          fixed(f.waited, 0),
          latency(f.send_lag_p50_ms),
          latency(f.send_lag_p99_ms),
          latency(r.values[Figure::TtftP50]),
          latency(r.values[Figure::TtftP99]),
          latency(f.ttft_schedule_p50_ms),
          latency(f.ttft_schedule_p99_ms),
          latency(f.e2e_schedule_p99_ms)};
}

}  // namespace

std::optional<RateFigures> rate_figures(const Json& stats) {
  // The offered_rps key is what marks a point as a rate point. A closed-loop point gives none
  // here, and the rest of the summary tells the two kinds apart by whether SummaryRow::rate is
  // set.
  if (!stats.is_object() || !stats.contains("offered_rps")) return std::nullopt;
  RateFigures f;
  f.offered_rps = figures::read(stats, Figure::OfferedRps);
  f.achieved_rps = figures::read(stats, Figure::AchievedRps);
  f.scheduled_rps = jsonval::num(stats, "scheduled_rps");
  f.spread_rps = jsonval::num(stats, "schedule_spread_rps");
  f.waited = jsonval::num(stats, "waited");
  f.send_lag_p50_ms = figures::read(stats, Figure::SendLagP50);
  f.send_lag_p99_ms = figures::read(stats, Figure::SendLagP99);
  // Without a queue_wait_ms object both waits stay unset, and span_text later prints them as "-".
  if (const auto wait = stats.find("queue_wait_ms"); wait != stats.end() && wait->is_object()) {
    f.queue_wait_p50_ms = jsonval::num(*wait, "p50");
    f.queue_wait_max_ms = jsonval::num(*wait, "max");
  }
  f.ttft_schedule_p50_ms = figures::read(stats, Figure::TtftSchedP50);
  f.ttft_schedule_p99_ms = figures::read(stats, Figure::TtftSchedP99);
  f.e2e_schedule_p99_ms = figures::read(stats, Figure::E2eSchedP99);
  f.client_behind = stats.value("client_behind", false);
  f.slo_met = ladder::rate_slo_holds_at(&stats);
  if (const auto host = stats.find("host"); host != stats.end()) f.host = ladder::host_text(*host);
  return f;
}

// The rate verdict of the rate rows, repeats left out.
ladder::RateEdge rows_edge(std::span<const SummaryRow> rows) {
  std::vector<ladder::SloRate> rates;
  for (const SummaryRow& r : rows) {
    // A repeat would enter the same offered rate a second time, and a row without an offered rate
    // has nothing to place on the scale. The test also covers the dereference below.
    if (!r.rate || r.phase == "repeat" || !r.rate->offered_rps) continue;
    rates.push_back({*r.rate->offered_rps, r.rate->slo_met});
  }
  return ladder::rate_edge(rates);
}

std::string rate_primary_line(const std::string& head, const ladder::RateEdge& edge,
                              const Json* result) {
  // Both the found edge and the two open ends are worded from the rows; the result's own column is
  // used only when the rows give no verdict.
  const std::string what = head + "highest request rate meeting the SLO from the schedule: ";
  switch (edge.place) {
    case ladder::EdgePlace::Found:
      return what + fixed(edge.slo_max, 2) + " req/s";
    case ladder::EdgePlace::Above:
      return what + "at least " + fixed(edge.slo_max, 2) +
             " req/s, the highest rate tried (the edge lies above the range)";
    case ladder::EdgePlace::Below:
      return what + "none: the edge lies below the lowest rate tried, " + fixed(edge.lowest, 2) +
             " req/s";
    // Leaves the switch for the line after it, which prints the result's rate_slo_max, or "-" when
    // there is no result or no such column.
    case ladder::EdgePlace::Unjudged:
      break;
  }
  return what + fixed(column(result, "rate_slo_max"), 2) + " req/s";
}

// Without rate rows to read, the result's rate_slo_max alone.
std::string rate_slo_line(const ladder::RateEdge& edge, const Json* result) {
  std::string line =
      "SLO from the schedule (p99 TTFT from the scheduled instant <= 1000 ms and p99 TPOT <= "
      "50 ms): ";
  const auto column_max = column(result, "rate_slo_max");
  // The column speaks only when the rows could not be judged. Otherwise the text comes from the
  // edge, so this line and rate_primary_line, which are given the same edge, agree.
  if (edge.place == ladder::EdgePlace::Unjudged && column_max) {
    return line + "met up to " + fixed(column_max, 2) + " req/s (rate_slo_max " +
           fixed(column_max, 2) + ")";
  }
  line += ladder::rate_edge_text(edge);
  // An edge without a rate that met the SLO gets no rate_slo_max in brackets.
  if (edge.slo_max) line += " (rate_slo_max " + fixed(edge.slo_max, 2) + ")";
  return line;
}

// Works in two passes: the first collects the offered rates and spreads of the rows that are not
// repeats, the second builds cells and notes for all rate rows, repeats included, and hands each
// judged row its warning.
std::string format_rate_table(std::span<const SummaryRow> rows) {
  std::vector<ladder::RateSpread> spreads;
  for (const SummaryRow& r : rows) {
    if (r.rate && r.phase != "repeat" && r.rate->offered_rps) {
      spreads.push_back({*r.rate->offered_rps, r.rate->spread_rps});
    }
  }
  // The second pass reads this by position, so it needs one entry for each spread passed in, in
  // the same order.
  const auto steps = ladder::steps_within_spread(spreads);
  std::vector<std::vector<std::string>> body;
  std::vector<std::string> notes;
  std::size_t judged = 0;
  for (const SummaryRow& r : rows) {
    if (!r.rate) continue;
    body.push_back(rate_cells(r));
    // Pushed for each body row, since layout looks up the note by the row's index.
    notes.push_back(row_note(r, true));
    // Must select the same rows as the first loop. For the rows 2.00, a repeat of 2.00 and 4.00
    // there are two spreads; the repeat leaves judged at 1, so the last row reads steps[1], its
    // own entry.
    if (r.phase == "repeat" || !r.rate->offered_rps) continue;
    // The index moves on even when the entry is empty; advancing only on a warning would shift
    // later warnings onto the wrong rows.
    if (const auto step = steps[judged++]) {
      // Appends to the note row_note has already written, with "; " only if there is one. The
      // dereference needs a step to be given only for a row whose spread is known.
      notes.back() += (notes.back().empty() ? "" : "; ") +
                      ladder::step_warning_text(*r.rate->spread_rps, *step);
    }
  }
  return layout(kRateColumns, body, notes);
}

}  // namespace tavrin::terminal
