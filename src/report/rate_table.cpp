// The rate points of a run in the report: their table and the run's verdict on the SLO edge.
#include <array>

#include "ladder/rate_verdict.h"
#include "report/page.h"
#include "report/tables.h"

namespace tavrin::report {

namespace {

using figures::Figure;

// The rate table's latencies, after the rates and the requests that waited.
constexpr Figure kRateLatencies[] = {Figure::SendLagP50, Figure::SendLagP99,  Figure::TtftP50,
                                     Figure::TtftP99,    Figure::TtftSchedP50, Figure::TtftSchedP99};

// The rate points the verdict and the step warning read: repeats left out.
bool judged_rate_point(const PointRecord& p) { return p.open_loop() && p.phase != "repeat"; }

// For each point of the run, the step to its nearest rate when its schedule's own spread is
// larger (ladder::steps_within_spread); none for the others.
std::vector<std::optional<double>> step_warnings(const RunRecord& run) {
  // Holds the judged points without gaps, so its positions differ from those in run.points once a
  // repeat or a closed-loop point is skipped.
  std::vector<ladder::RateSpread> spreads;
  for (const auto& p : run.points) {
    // Reads the offered rate without a check, so a point that open_loop() accepts must carry one.
    if (judged_rate_point(p)) spreads.push_back({*p.values[Figure::OfferedRps], p.spread_rps});
  }
  const auto steps = ladder::steps_within_spread(spreads);
  std::vector<std::optional<double>> out(run.points.size());
  // `k` counts judged points while `i` counts all of them. With points judged, repeat, judged,
  // out[0] takes steps[0], out[1] stays empty and out[2] takes steps[1]. Both loops must use the
  // same test, or warnings land on the wrong rows.
  std::size_t k = 0;
  for (std::size_t i = 0; i < run.points.size(); ++i) {
    if (judged_rate_point(run.points[i])) out[i] = steps[k++];
  }
  return out;
}

std::string warn(std::string_view text) {
  return "<span class=\"warn\">" + escape_html(text) + "</span>";
}

}  // namespace

// Pairs each judged point's offered rate with its slo_met() and lets ladder::rate_edge find the
// edge. None when the run has no judged point, so rate_edge is not called with an empty list.
std::optional<ladder::RateEdge> rate_edge_of(const RunRecord& run) {
  std::vector<ladder::SloRate> rates;
  for (const auto& p : run.points) {
    if (judged_rate_point(p)) rates.push_back({*p.values[Figure::OfferedRps], p.slo_met()});
  }
  if (rates.empty()) return std::nullopt;
  return ladder::rate_edge(rates);
}

// The point that stands for the run: the first whose offered rate is the edge's slo_max, else the
// one with the highest rate. With rates 2, 4 and 8 and slo_max 4 it is the point at 4; when no
// rate matches, the one at 8. Null without judged points. The pointer goes into run.points and
// lasts only as long as that vector is left unchanged.
const PointRecord* headline_rate_point(const RunRecord& run) {
  const auto edge = rate_edge_of(run);
  const PointRecord* highest = nullptr;
  for (const auto& p : run.points) {
    if (!judged_rate_point(p)) continue;
    const double rate = *p.values[Figure::OfferedRps];
    // An exact comparison of doubles: slo_max has to be one of the offered rates unrounded to
    // match.
    if (edge && edge->slo_max == rate) return &p;
    if (highest == nullptr || rate > *highest->values[Figure::OfferedRps]) highest = &p;
  }
  return highest;
}

std::string rate_verdict(const RunRecord& run) {
  const auto edge = rate_edge_of(run);
  return edge ? ladder::rate_edge_text(*edge) : "";
}

// Appends a row for each open-loop point, repeats included, although the verdict above the table
// leaves repeats out.
void append_rate_table(std::string& html, const RunRecord& run) {
  html += "<p class=\"note rate-verdict\">SLO from the schedule: " +
          escape_html(rate_verdict(run)) + ".</p>\n";
  html += "<table class=\"detail rate\"><thead><tr><th>#</th><th>phase</th>" +
          figure_heads(std::array{Figure::OfferedRps}) + "<th>scheduled req/s</th>" +
          figure_heads(std::array{Figure::AchievedRps}) + "<th>waited for a slot</th>" +
          figure_heads(kRateLatencies) + "<th>SLO</th><th>note</th></tr></thead><tbody>\n";
  const auto steps = step_warnings(run);
  // Goes by index because step_warnings returns one slot per point of the run, closed-loop ones
  // included.
  for (std::size_t i = 0; i < run.points.size(); ++i) {
    const PointRecord& p = run.points[i];
    if (!p.open_loop()) continue;
    html += p.client_behind ? "<tr class=\"saturated\">" : "<tr>";
    html += "<td>" + std::to_string(p.index + 1) + "</td><td class=\"text\">" +
            escape_html(p.phase) + "</td>";
    // The order of these three values must follow the header cells above.
    for (const auto& v : {p.values[Figure::OfferedRps], p.scheduled_rps, p.values[Figure::AchievedRps]}) {
      html += "<td>" + format_figure(v) + "</td>";
    }
    html += "<td>" + format_count(p.waited) + "</td>";
    for (Figure f : kRateLatencies) html += "<td>" + format_figure(p.figure(f)) + "</td>";
    html += "<td>" + std::string(slo_mark(p)) + "</td><td class=\"text\">";
    if (p.client_behind) {
      const std::string host = ladder::host_text(p.host);
      html += warn(std::string(saved_run::kClientBehindText) + (host.empty() ? "" : ": " + host));
    }
    if (steps[i]) {
      html += (p.client_behind ? " " : "") +
              warn(ladder::step_warning_text(*p.spread_rps, *steps[i]));
    }
    if (const std::string cached = p.prefix_cache_text(); !cached.empty()) html += " " + warn(cached);
    html += "</td></tr>\n";
  }
  html += "</tbody></table>\n";
}

}  // namespace tavrin::report
