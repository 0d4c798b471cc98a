// The page's parts about a run over time: the timeline's frame (drawn by the timeline script)
// and the table of each point's steady window beside its whole span, with the tails that count
// failed requests.
#include <algorithm>
#include <cstdio>

#include "report/over_time.h"
#include "report/page.h"
#include "report/tables.h"

namespace tavrin::report {

using figures::Figure;

namespace {

using timeline::Figures;

// The same condition under which timeline_json gives data, so a run gets its timeline section
// exactly when there is something to draw.
bool has_seconds(const RunRecord& run) {
  return std::any_of(run.points.begin(), run.points.end(),
                     [](const PointRecord& p) { return !p.seconds.empty(); });
}

// "whole / steady", the steady figure marked when it differs by more than 10 %.
std::string pair_cell(std::optional<double> whole, std::optional<double> steady,
                      bool has_steady) {
  // Without a steady window the second figure is only a placeholder from the caller, so neither it
  // nor the mark may be shown.
  if (!has_steady) return "<td>" + format_figure(whole) + "</td>";
  // The threshold lives in timeline::differs, while the title below and the note in
  // append_steady_tables state it in words; a change to it has to be made in all three places.
  const bool apart = timeline::differs(whole, steady);
  return std::string(apart ? "<td class=\"apart\" title=\"differs by more than 10 %\">"
                           : "<td>") +
         format_figure(whole) + " / " + format_figure(steady) + (apart ? " \u25b2" : "") +
         "</td>";
}

// The failure flag is tested first: when the percentile falls among the failed requests there is
// no time to show for it.
std::string tail_cell(const timeline::Tail& tail) {
  if (tail.failed) return "<td class=\"warn\">failed</td>";
  return "<td>" + format_figure(tail.ms) + "</td>";
}

// Times are held in milliseconds and shown in seconds with one decimal, so a window from 12000 to
// 72000 ms reads as 12.0 to 72.0 s.
std::string window_cell(const PointRecord& p) {
  if (!p.steady_window) return "<td class=\"text\">none</td>";
  char text[96];
  std::snprintf(text, sizeof text, "%.1f\u2013%.1f s (%.1f s)", p.steady_window->from_ms / 1000,
                p.steady_window->to_ms / 1000, p.steady_window->seconds());
  return "<td class=\"text\">" + std::string(text) + "</td>";
}

// Needs p.whole to be set, as it is read without a test; append_steady_tables skips the other
// points. The row has twelve cells (three that name the point and its window, six pairs, three on
// failures) which must match the twelve headings written there.
void append_steady_row(std::string& html, const PointRecord& p) {
  const Figures& w = *p.whole;
  const bool s = p.steady.has_value();
  // An empty set of figures stands in for a missing window, so the pairs below can read its fields
  // without testing; the flag s tells pair_cell to ignore them.
  const Figures st = p.steady.value_or(Figures{});
  html += "<tr><td>" + std::to_string(p.index + 1) + "</td><td class=\"text\">" +
          escape_html(point_name(p)) + "</td>" + window_cell(p);
  html += pair_cell(w.ttft_p50_ms, st.ttft_p50_ms, s) + pair_cell(w.ttft_p99_ms, st.ttft_p99_ms, s) +
          pair_cell(w.itl_p99_ms, st.itl_p99_ms, s) + pair_cell(w.e2e_p99_ms, st.e2e_p99_ms, s) +
          pair_cell(w.output_tps, st.output_tps, s) +
          pair_cell(w.requests_per_s, st.requests_per_s, s);
  // These three cells come from the whole point alone and have no steady counterpart.
  html += "<td>" + std::to_string(w.failed) + "</td>" + tail_cell(w.ttft_p99_failures) +
          tail_cell(w.e2e_p99_failures) + "</tr>\n";
}

}  // namespace

// A rate point is named by the rate asked for, any other by its concurrency. The text is returned
// unescaped, since it goes both into JSON and into HTML; append_steady_row escapes it for the
// page.
std::string point_name(const PointRecord& p) {
  if (p.open_loop()) return p.phase + " " + format_figure(p.values[Figure::OfferedRps]) + " req/s";
  return p.phase + " c=" + std::to_string(p.concurrency);
}

void append_timeline_section(std::string& html, std::span<const RunRecord> runs) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!has_seconds(runs[i])) continue;
    // Built from the run's place among all runs, skipped ones included. chart_data lists the runs
    // in the same order, so data-run is also the index into its "runs".
    const std::string id = "timeline-" + std::to_string(i);
    html += "<section class=\"timeline\" id=\"" + id + "\" data-run=\"" + std::to_string(i) +
            "\"><h2>" + swatch(i) + "Timeline: " + escape_html(short_name(runs, i)) + "</h2>\n";
    html += "<p class=\"note\">Each second of each point on the run's clock (seconds since the "
            "run started). Dotted lines: point boundaries; shaded: each point's steady window. "
            "Above, what the client measured: TTFT of the requests that started in each second "
            "and the p99 gap of the events that arrived in it; tokens per second, completions, "
            "failures and the requests in flight. ";
    // Looks for a rate point that has seconds: a rate point without them is not on the timeline,
    // and the extra explanation would describe lines that aren't there.
    if (std::any_of(runs[i].points.begin(), runs[i].points.end(),
                    [](const PointRecord& p) { return p.open_loop() && !p.seconds.empty(); })) {
      html += "On a rate point, also the requests queued in the client (due by the schedule, "
              "not yet sent: a cap on the requests in flight holds them) and the send lag of "
              "the requests sent in each second; the queue is drawn again beside the engine's "
              "own waiting requests, so that it shows which side the requests waited on. ";
    }
    html += runs[i].engine_metrics.is_null()
                ? "Below: nothing, the engine's metrics were not read in this run (no " +
                      std::string(saved_run::kEngineMetricsFile) + ").</p>\n"
                : "Below, what the engine said of itself (" +
                      std::string(saved_run::kEngineMetricsFile) +
                      "): requests running and waiting, KV-cache usage and preemptions.</p>\n";
    // Just the entry for the whole run is written here, with an empty value; the points' names and
    // indexes are in the run's timeline data.
    html += "<label class=\"pick\">Show <select id=\"" + id +
            "-pick\"><option value=\"\">the whole run</option></select></label>\n";
    // Each canvas id joins the section's id and the part, such as timeline-0-latency for the first
    // run. The timeline script has to use the same ids to find them.
    for (const char* part : {"latency", "throughput", "engine"}) {
      // Compared as a string_view because two char pointers would be compared by address and not
      // by their text. The engine's canvas is dropped under the same condition that makes the note
      // above say the metrics were not read.
      if (std::string_view(part) == "engine" && runs[i].engine_metrics.is_null()) continue;
      html += "<div class=\"chart timeline-chart\"><canvas id=\"" + id + "-" + part +
              "\" role=\"img\" aria-label=\"timeline " + part + "\"></canvas></div>\n";
    }
    html += "</section>\n";
  }
}

// Depends on p.whole and not on the seconds or the timeline script, so build_page calls it whether
// or not that script is given.
void append_steady_tables(std::string& html, std::span<const RunRecord> runs) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& points = runs[i].points;
    // Skips a run for which the table would have headings and no rows.
    if (std::none_of(points.begin(), points.end(),
                     [](const PointRecord& p) { return p.whole.has_value(); })) {
      continue;
    }
    html += "<section class=\"steady\"><h3>" + swatch(i) + "Steady window and failures: " +
            escape_html(short_name(runs, i)) + "</h3>\n";
    html += "<p class=\"note\">Each cell: the whole point / its steady window (closed loop: "
            "from when the requests in flight first reach the concurrency to when they last "
            "fall below it; rate: the middle 80 % of the schedule), both computed from the "
            "saved requests. \u25b2 and bold: they differ by more than 10 % (a queue that grows "
            "through the point, or a ramp that weighs on the whole). The last two columns "
            "count each failed request as slower than any success (\u201cfailed\u201d: the p99 "
            "falls among the failures).</p>\n";
    html += "<table class=\"detail compare\"><thead><tr><th>#</th><th>point</th>"
            "<th>steady window</th><th>TTFT p50 ms</th><th>TTFT p99 ms</th><th>ITL p99 ms</th>"
            "<th>E2E p99 ms</th><th>output tok/s</th><th>req/s</th><th>failed</th>"
            "<th>TTFT p99 ms, failures counted</th><th>E2E p99 ms, failures counted</th>"
            "</tr></thead><tbody>\n";
    for (const PointRecord& p : points) {
      // Rows keep the point's own number, so a point left out shows as a gap and the others still
      // match the numbers in the other tables.
      if (p.whole) append_steady_row(html, p);
    }
    html += "</tbody></table></section>\n";
  }
}

}  // namespace tavrin::report
