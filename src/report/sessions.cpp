// The report's view of conversations: per point, sessions and turns completed, first against
// later TTFT, the agent's turn time, and a small chart of TTFT by turn index.

#include <algorithm>

#include "report/page.h"
#include "report/tables.h"

namespace tavrin::report {

namespace {

// The pointer leads into `p.stats`, so it is valid only while the point lives unchanged. Null
// covers statistics that are no object as well as a "sessions" entry that is missing or of another
// type.
const jsonval::Json* sessions_of(const PointRecord& p) {
  if (!p.stats.is_object()) return nullptr;
  const auto it = p.stats.find("sessions");
  return it != p.stats.end() && it->is_object() ? &*it : nullptr;
}

// Bars of TTFT p50 by turn index, one row of bars per point, as an inline picture.
void append_turn_chart(std::string& html, const RunRecord& run, std::size_t colour) {
  // The first pass finds the largest p50 over all points of the run, so that every row shares one
  // scale and bars can be compared between points as well as between turns.
  double top = 0;
  std::size_t bars = 0;
  for (const PointRecord& p : run.points) {
    if (!p.turns.is_array()) continue;
    for (const jsonval::Json& t : p.turns) {
      top = std::max(top, jsonval::num(t, "ttft_p50_ms").value_or(0));
    }
    bars = std::max(bars, p.turns.size());
  }
  // Also protects the division by `top` below: a run whose turns carry no positive p50 gets no
  // chart.
  if (!(top > 0) || bars == 0) return;
  constexpr int kBar = 18, kGap = 6, kHeight = 120, kLabel = 150;
  html += "<p class=\"note\">TTFT p50 by turn index (turn 1 first), one row per point; the "
          "bar's height is its share of the largest.</p>\n";
  for (const PointRecord& p : run.points) {
    if (!p.turns.is_array() || p.turns.empty()) continue;
    // Each turn takes a slot of 24 (bar 18, gap 6) after the 150 kept for the label: five turns
    // make a picture 270 wide.
    const int width = kLabel + static_cast<int>(p.turns.size()) * (kBar + kGap);
    html += "<svg class=\"turn-chart\" width=\"" + std::to_string(width) + "\" height=\"" +
            std::to_string(kHeight + 20) + "\" role=\"img\"><text x=\"0\" y=\"" +
            std::to_string(kHeight) + "\">" + escape_html(p.phase) + " " +
            std::to_string(p.concurrency) + "</text>";
    for (std::size_t k = 0; k < p.turns.size(); ++k) {
      const double ms = jsonval::num(p.turns[k], "ttft_p50_ms").value_or(0);
      // The tallest bar is 110 high, which leaves 10 free above it. With `top` at 200 ms, a turn
      // of 50 ms gets 27.5, cut to 27, and its y is 120 - 27 = 93, since SVG counts y downwards.
      const int h = static_cast<int>(ms / top * (kHeight - 10));
      const int x = kLabel + static_cast<int>(k) * (kBar + kGap);
      html += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kHeight - h) +
              "\" width=\"" + std::to_string(kBar) + "\" height=\"" + std::to_string(h) +
              "\" fill=\"" + std::string(run_colour(colour)) + "\"><title>turn " +
              std::to_string(k + 1) + ": " + format_figure(ms) + " ms</title></rect>";
      // The turn number sits 15 below the bars' foot, inside the extra 20 added to the picture's
      // height.
      html += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kHeight + 15) +
              "\">" + std::to_string(k + 1) + "</text>";
    }
    html += "</svg>\n";
  }
}

}  // namespace

// Writes nothing when no point has sessions, so callers need no test of their own; the turn chart
// then stays out too, as it is appended at the end. `colour` is the run's position in the report,
// used for the bars.
void append_sessions_table(std::string& html, const RunRecord& run, std::size_t colour) {
  if (std::none_of(run.points.begin(), run.points.end(),
                   [](const PointRecord& p) { return sessions_of(p) != nullptr; })) {
    return;
  }
  html +=
      "<p class=\"note\">Conversations: the pauses between a reply and the next request (think "
      "time) are kept out of every latency and shown apart; later requests are later turns and "
      "tool rounds; the agent's turn runs from the user's message to the final answer.</p>\n"
      "<table class=\"detail\"><thead><tr><th>#</th><th>phase</th><th>concurrency</th>"
      "<th>sessions done</th><th>turns done</th><th>think s</th><th>first TTFT p50 ms</th>"
      "<th>later TTFT p50 ms</th><th>later TTFT p99 ms</th><th>agent turn p50 ms</th>"
      "<th>agent turn p99 ms</th></tr></thead><tbody>\n";
  for (const PointRecord& p : run.points) {
    const jsonval::Json* s = sessions_of(p);
    if (s == nullptr) continue;
    // Kept optional through the change from milliseconds to seconds, so an unrecorded think time
    // shows as absent and not as 0.
    const auto think = jsonval::num(*s, "think_ms_total");
    html += "<tr><td>" + std::to_string(p.index + 1) + "</td><td class=\"text\">" +
            escape_html(p.phase) + "</td><td>" + std::to_string(p.concurrency) + "</td><td>" +
            format_count(jsonval::num(*s, "sessions_completed")) + " / " +
            format_count(jsonval::num(*s, "sessions")) + "</td><td>" +
            format_count(jsonval::num(*s, "turns_completed")) + "</td><td>" +
            format_figure(think ? std::optional<double>(*think / 1000.0) : std::nullopt) + "</td>";
    // The order of the keys must match the last five column heads above, as the cells carry no
    // names.
    for (const char* key : {"ttft_first_p50_ms", "ttft_later_p50_ms", "ttft_later_p99_ms",
                            "agent_turn_p50_ms", "agent_turn_p99_ms"}) {
      html += "<td>" + format_figure(jsonval::num(*s, key)) + "</td>";
    }
    html += "</tr>\n";
  }
  html += "</tbody></table>\n";
  append_turn_chart(html, run, colour);
}

}  // namespace tavrin::report
