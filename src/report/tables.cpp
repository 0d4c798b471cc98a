/*
 * Builds the comparison part of the report as HTML appended to the caller's string: a legend,
 * banners, the headline table and the tables of measured points. The headline table is driven by
 * data: a static list of groups describes the rows, and for each row the code decides whether it
 * is shown, reads its value from the run's columns or from one of its points, and looks for a run
 * that is clearly best. Missing values travel as empty optionals and become a dash only when
 * formatted. A run's position in the span gives its colour and its numbering, so the same span in
 * the same order must be passed to each function.
 */
#include "report/tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "report/page.h"
#include "suite/v2/suite.h"

namespace tavrin::report {

namespace {

constexpr std::string_view kColours[] = {"#1f5fbf", "#d1495b", "#2a9d5c", "#e08a00",
                                         "#7b4fbf", "#00838f", "#8c564b", "#c2185b"};
constexpr std::string_view kAbsent = "\u2014";

using figures::Better;
using figures::Figure;

// The figures of the point table, after the point's counts and before its verdict.
constexpr Figure kPointFigures[] = {Figure::OutputTps, Figure::GoodputRps, Figure::TtftP50,
                                    Figure::TtftP99,   Figure::ItlP50,     Figure::ItlP99,
                                    Figure::TpotP99,   Figure::AvgPower};

// One row of the headline table: a result column, in words, with its unit.
struct Headline {
  // The key in the run's result columns; empty in rows read from a point. The rows are written as
  // positional initialisers, so a field added between these shifts the meaning of the values after
  // it.
  std::string_view column;
  std::string_view name;
  std::string_view unit;
  // With `Neither` the row has no winner: `best_run` returns at once.
  Better better;
  // Applied by `column_value`, so comparison and display both see the scaled number: 0.985 becomes
  // 98.5.
  double scale = 1.0;     // 100 for fractions shown as percentages
  bool whole = false;     // a count: shown without decimals
  bool itl = false;       // an inter-token latency at concurrency 1: marked when it had bursts
  // Read from the concurrency-1 point instead of a column.
  std::optional<Figure> c1_figure;
  bool optional = false;  // a column only some runs write: the row is left out when none has it
  // Read from the run's headline rate point (headline_rate_point) instead of a column.
  std::optional<Figure> rate_figure;
};

// The title is also looked at by `closed_loop_group`, which knows its groups by how their titles
// begin.
struct HeadlineGroup {
  std::string_view title;
  std::vector<Headline> rows;
};

// A row of the rate group: the figure of the headline rate point, in its own unit.
Headline rate_row(std::string_view name, Figure f) {
  // Unit and direction come from the figure's own description. A row that needs another direction,
  // such as the offered rate with `Neither`, has to be spelled out in full.
  const figures::FigureInfo& i = figures::info(f);
  return {"", name, i.unit, i.better, 1.0, false, false, std::nullopt, false, f};
}

// The groups that describe closed-loop points.
bool closed_loop_group(const HeadlineGroup& g) {
  // These beginnings must stay in step with the titles in `headline_groups`. If a title is
  // reworded there alone, `row_shown` no longer recognises the group, and a report of rate runs
  // fills with rows of dashes.
  return g.title.starts_with("One request at a time") || g.title.starts_with("Under load");
}

// Built on the first call and kept for the life of the program, so pointers to its rows stay
// valid. Groups and rows appear on the page in the order written here. Each row has one source: a
// column, a figure of the concurrency-1 point or a figure of the headline rate point.
const std::vector<HeadlineGroup>& headline_groups() {
  static const std::vector<HeadlineGroup> groups = {
      {"One request at a time (concurrency 1): how fast for one user",
       {{"tokens_per_sec_single", "Output speed of one stream", "tok/s", Better::Higher},
        {"ttft_ms", "Time to first token, mean", "ms", Better::Lower},
        {"ttft_p50_ms", "Time to first token, p50", "ms", Better::Lower},
        {"ttft_p99_ms", "Time to first token, p99", "ms", Better::Lower},
        {"itl_p50_ms", "Inter-token latency, p50", "ms", Better::Lower, 1.0, false, true},
        {"itl_p99_ms", "Inter-token latency, p99", "ms", Better::Lower, 1.0, false, true},
        {"e2e_p50_ms", "Whole request, p50", "ms", Better::Lower},
        {"e2e_p99_ms", "Whole request, p99", "ms", Better::Lower}}},
      {"Under load: how much it serves",
       {{"tokens_per_sec_multi", "Peak output throughput", "tok/s", Better::Higher},
        {"goodput_rps", "Goodput within the SLO", "req/s", Better::Higher},
        {"goodput_concurrency", "\u2026 reached at concurrency", "", Better::Neither, 1.0, true},
        {"", "Good requests per second at concurrency 1 (not goodput, see below)", "req/s",
         Better::Neither, 1.0, false, false, Figure::GoodputRps},
        {"c_slo_max", "Highest concurrency meeting the SLO", "", Better::Higher, 1.0, true},
        {"rate_slo_max", "Highest request rate meeting the SLO, from the schedule", "req/s",
         Better::Higher, 1.0, false, false, std::nullopt, true},
        {"kv_capacity", "KV-cache seats at the model's longest context", "", Better::Higher}}},
      {"At a rate: what the engine served (the highest rate meeting the SLO, else the highest "
       "rate tried)",
       {{"", "Offered request rate", "req/s", Better::Neither, 1.0, false, false, std::nullopt,
         false, Figure::OfferedRps},
        rate_row("Output throughput", Figure::OutputTps),
        rate_row("Prompt throughput", Figure::PromptTps),
        rate_row("Prompt + output throughput", Figure::PromptOutputTps),
        rate_row("Requests completed per second", Figure::RequestRps),
        rate_row("Time to first token, p50", Figure::TtftP50),
        rate_row("Time to first token, p99", Figure::TtftP99),
        rate_row("Inter-token latency, p50", Figure::ItlP50),
        rate_row("Inter-token latency, p99", Figure::ItlP99),
        rate_row("Time per output token, p99", Figure::TpotP99),
        rate_row("Send lag, p99", Figure::SendLagP99),
        rate_row("Time to first token from the schedule, p99", Figure::TtftSchedP99)}},
      {"Power and memory",
       {{"avg_power_w", "Power at peak throughput", "W", Better::Neither},
        {"max_power_w", "Peak power", "W", Better::Neither},
        {"vram_peak_gb", "Peak GPU memory", "GiB", Better::Neither}}},
      {"How far to trust it",
       {{"error_rate_max", "Worst failed share at a point", "%", Better::Lower, 100.0},
        {"completion_integrity", "Requests completed", "%", Better::Higher, 100.0},
        {"cv_primary", "Spread of the repeats (CV)", "%", Better::Lower, 100.0}}},
  };
  return groups;
}

// The point figures go first because their rows have an empty column name. When the run lacks the
// point, the value stays empty; no other point is tried.
std::optional<double> column_value(const RunRecord& run, const Headline& row) {
  std::optional<double> v;
  if (row.c1_figure) {
    if (const PointRecord* c1 = run.first_c1()) v = c1->figure(*row.c1_figure);
  } else if (row.rate_figure) {
    if (const PointRecord* p = headline_rate_point(run)) v = p->figure(*row.rate_figure);
  } else {
    v = jsonval::num(run.columns, row.column);
  }
  // A rate run without a result line: its highest rate that met the SLO, from its rate points.
  if (!v && row.column == "rate_slo_max" && !run.columns.contains("rate_slo_max")) {
    // Reached only when the columns lack the key altogether: a result line that wrote the column
    // as null keeps its absent value and is not overruled from the points.
    if (const auto edge = rate_edge_of(run)) v = edge->slo_max;
  }
  if (v) *v *= row.scale;
  return v;
}

// The figure describes bursts of events, not the engine's pace.
bool marked(const RunRecord& run, const Headline& row) {
  // A run without a concurrency-1 point has nothing to mark, and neither has a row without the
  // `itl` flag.
  const PointRecord* c1 = run.first_c1();
  return row.itl && c1 != nullptr && c1->bursts();
}

// Below this share of the value, a difference between two runs' headline figures is not shown
// as a win: runs of one recipe on one machine differ by that much.
constexpr double kHeadlineNoise = 0.05;

// The share within which two runs' figures are not told apart: kHeadlineNoise, or the largest
// spread of repeats (cv_primary) a run recorded when that is larger.
double noise_share(std::span<const RunRecord> runs) {
  // A fraction, not a percentage. One value holds for the whole table: if one of three runs
  // recorded a spread of 0.08, every row needs a gap of more than 8 %, also between the other two
  // runs.
  double share = kHeadlineNoise;
  for (const RunRecord& run : runs) {
    if (const auto cv = jsonval::num(run.columns, "cv_primary")) share = std::max(share, *cv);
  }
  return share;
}

// The index of the best value of the row, when at least two runs have one and it stands apart
// from the others by more than noise_share.
// A marked figure is never the best.
std::optional<std::size_t> best_run(std::span<const RunRecord> runs, const Headline& row) {
  // Two passes: the first finds the leading value, the second checks it against every other run.
  // Runs without a value and runs with a marked figure are left out of both, so they can neither
  // win nor take the win from another run.
  if (row.better == Better::Neither) return std::nullopt;
  std::optional<std::size_t> best;
  std::size_t present = 0;
  bool differ = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto v = column_value(runs[i], row);
    if (!v || marked(runs[i], row)) continue;
    ++present;
    if (!best) {
      best = i;
      continue;
    }
    const double b = *column_value(runs[*best], row);
    // Comparing with the best so far is enough: if the values are not all equal, one of them
    // differs from the leader at its turn. On a tie the earlier run stays the leader.
    differ = differ || *v != b;
    if (row.better == Better::Higher ? *v > b : *v < b) best = i;
  }
  // A lone value has nothing to beat, and equal values have no winner. Past this line `best` is
  // set and its run has a value, so the dereferences below hold.
  if (present < 2 || !differ) return std::nullopt;
  // The best must stand apart from every other run by more than the runs' noise.
  const double b = *column_value(runs[*best], row);
  const double noise = noise_share(runs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto v = column_value(runs[i], row);
    if (i == *best || !v || marked(runs[i], row)) continue;
    // The gap is measured against the larger of the two values. At 5 %, 100 against 96 is a gap of
    // 4, within 5, and no run is marked; 100 against 90 is a gap of 10 and passes. One close rival
    // is enough to withdraw the mark.
    if (std::fabs(b - *v) <= noise * std::max(std::fabs(b), std::fabs(*v))) return std::nullopt;
  }
  return best;
}

// The mark beside a figure that describes bursts of events; its title says why.
std::string burst_mark() {
  // Escaped because the text lands inside a quoted attribute.
  return " <abbr class=\"mark\" title=\"" + escape_html(kBurstsText) + "\">bursts</abbr>";
}

std::size_t burst_points(const RunRecord& run) {
  std::size_t n = 0;
  for (const auto& p : run.points) n += p.bursts() ? 1 : 0;
  return n;
}

// The phrases have to fit two places: a cell of the headline table, and the banner sentence that
// ends in "was computed from". Hence the small first letter and no full stop.
std::string source_text(const RunRecord& run) {
  switch (run.figures_from) {
    case FigureSource::ResultLine:
      return "the result line";
    case FigureSource::SavedRequests:
      return "the saved requests (requests.jsonl): the run has no result line";
    case FigureSource::PointLines:
      break;
  }
  return "the point lines alone: the run has no result line and no saved requests";
}

// Returns plain text; the callers escape it. The stop reason is added after the status because a
// ladder that stopped early is not a status of its own.
std::string status_text(const RunRecord& run) {
  std::string text = run.status.value_or("no result line");
  if (run.stop_reason) text += " (ladder stopped: " + *run.stop_reason + ")";
  return text;
}

// A bound as people write it: 50, 1000, 2.5.
std::string shortest(double value) {
  char buffer[32];
  // "%g" drops trailing zeros but keeps six significant digits, so it suits bounds and
  // percentages; 1234567 would come out as 1.23457e+06.
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::size_t saturated_points(const RunRecord& run) {
  std::size_t n = 0;
  for (const auto& p : run.points) n += p.near_saturation() ? 1 : 0;
  return n;
}

// `text` is a plain function pointer, so a lambda given here cannot capture. Its result is
// escaped, while `name` is inserted as it stands and must already be valid HTML.
void append_text_row(std::string& html, std::string_view name, std::span<const RunRecord> runs,
                     std::string (*text)(const RunRecord&)) {
  html += "<tr><th scope=\"row\">" + std::string(name) + "</th>";
  for (const auto& run : runs) html += "<td class=\"text\">" + escape_html(text(run)) + "</td>";
  html += "</tr>\n";
}

void append_rate_verdict_row(std::string& html, std::span<const RunRecord> runs) {
  append_text_row(html, "\u2026 where the SLO edge lies", runs, [](const RunRecord& run) {
    const std::string verdict = rate_verdict(run);
    return verdict.empty() ? std::string("no rate points") : verdict;
  });
}

// Whether a headline row is shown: an optional column when a run writes it; a row of the rate
// group, or of a closed-loop group when no run measured a closed-loop point, when a run has its
// value (a rate run's headline is not a list of absent closed-loop figures).
bool row_shown(const HeadlineGroup& group, const Headline& row, std::span<const RunRecord> runs) {
  const auto any = [runs](auto has) { return std::any_of(runs.begin(), runs.end(), has); };
  if (row.optional) {
    // The key's presence is enough, even with a null value: the row then shows a dash for that
    // run. A rate edge found from the points counts as well, because `column_value` can fill the
    // row from it.
    return any([&](const RunRecord& run) {
      return (run.columns.is_object() && run.columns.contains(row.column)) ||
             (row.column == "rate_slo_max" && rate_edge_of(run));
    });
  }
  // One closed-loop point in any run brings back the closed-loop rows for the whole table, so
  // comparing a ladder run with a rate run shows dashes for the latter and hides nothing of the
  // former.
  const bool closed = any([](const RunRecord& run) {
    return std::any_of(run.points.begin(), run.points.end(),
                       [](const PointRecord& p) { return p.closed_loop(); });
  });
  // Groups on power and on trust pass here whatever the runs measured; a rate row always goes on
  // to the test for a value.
  if (!row.rate_figure && (closed || !closed_loop_group(group))) return true;
  return any([&](const RunRecord& run) { return column_value(run, row).has_value(); });
}

void append_headline_group(std::string& html, const HeadlineGroup& group,
                           std::span<const RunRecord> runs) {
  // The rows are collected before anything is written, so that a group with none to show leaves no
  // title behind.
  std::vector<const Headline*> shown;
  for (const Headline& row : group.rows) {
    if (row_shown(group, row, runs)) shown.push_back(&row);
  }
  if (shown.empty()) return;
  // One column per run and one for the row names; the title spans them all.
  html += "<tr class=\"group\"><th colspan=\"" + std::to_string(runs.size() + 1) + "\">" +
          std::string(group.title) + "</th></tr>\n";
  for (const Headline* shown_row : shown) {
    const Headline& row = *shown_row;
    const auto best = best_run(runs, row);
    html += "<tr><th scope=\"row\">" + std::string(row.name);
    if (!row.unit.empty()) html += " <span class=\"unit\">" + std::string(row.unit) + "</span>";
    html += "</th>";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const bool mark = marked(runs[i], row);
      // An empty `best` equals no index, so no cell is bold then. The two classes cannot compete
      // for a cell, since `best_run` passes over marked figures.
      html += best == i ? "<td class=\"best\">" : mark ? "<td class=\"bursts\">" : "<td>";
      const auto v = column_value(runs[i], row);
      // A count without a value goes to `format_figure` too, which writes the dash.
      html += row.whole && v ? std::to_string(std::llround(*v)) : format_figure(v);
      if (mark) html += burst_mark();
      if (row.column == "goodput_rps") {
        // The reason is looked up from the value alone, which may be absent, and is shown beside
        // the figure in the same cell.
        if (const auto reason = saved_run::goodput_reason(v)) {
          html += " <span class=\"why\">" + escape_html(*reason) + "</span>";
        }
      }
      html += "</td>";
    }
    html += "</tr>\n";
    // The highest rate that met the SLO is an edge only when a higher rate missed it.
    if (row.column == "rate_slo_max") append_rate_verdict_row(html, runs);
  }
}


void append_point_row(std::string& html, const PointRecord& p) {
  // A row has one class, and saturation goes before bursts when both apply. Neither is lost: the
  // last cell spells out both warnings.
  html += p.near_saturation() ? "<tr class=\"saturated\">"
          : p.bursts()        ? "<tr class=\"bursts\">"
                              : "<tr>";
  html += "<td>" + std::to_string(p.index + 1) + "</td><td class=\"text\">" + escape_html(p.phase) +
          "</td><td>" + std::to_string(p.concurrency) + "</td><td>" + format_count(p.completed) +
          " / " + std::to_string(p.num_prompts) + "</td><td>" + std::to_string(p.failed) + "</td>";
  // The cells follow the order of `kPointFigures`, which also makes the column heads in
  // `append_point_tables`; a figure added to that list appears in both.
  for (Figure f : kPointFigures) {
    // Decided by the figure's quantity and not by its name, so a further inter-token figure in the
    // list would be marked without a change here.
    const bool itl = figures::info(f).quantity == figures::Quantity::Itl;
    html += "<td>" + format_figure(p.figure(f)) + (itl && p.bursts() ? burst_mark() : "") + "</td>";
  }
  html += "<td>" + std::string(slo_mark(p)) + "</td><td>";
  // A busy share of 0.5 shows as "50.0 %"; an unrecorded one shows the dash without a percent
  // sign.
  html += p.client_busy ? format_figure(*p.client_busy * 100.0) + " %" : std::string(kAbsent);
  if (p.near_saturation())
    html += " <span class=\"warn\">" + escape_html(kNearSaturationText) + "</span>";
  if (p.bursts()) html += " <span class=\"warn\">" + escape_html(kBurstsText) + "</span>";
  if (const std::string cached = p.prefix_cache_text(); !cached.empty()) {
    html += " <span class=\"warn\">" + escape_html(cached) + "</span>";
  }
  html += "</td></tr>\n";
}

}  // namespace

std::string figure_heads(std::span<const figures::Figure> figures) {
  std::string html;
  for (Figure f : figures) html += "<th>" + escape_html(figures::heading(f)) + "</th>";
  return html;
}

std::string swatch(std::size_t i) {
  return "<span class=\"swatch\" style=\"background:" + std::string(run_colour(i)) + "\"></span>";
}

// Has three outcomes, as a point that lacks a needed latency has no verdict and must not read as
// missed. The result is finished markup in static storage: callers insert it unescaped and may
// keep the view.
std::string_view slo_mark(const PointRecord& p) {
  const std::optional<bool> met = p.slo_met();
  if (!met) return kAbsent;
  return *met ? "<span class=\"yes\">met</span>" : "<span class=\"no\">missed</span>";
}

std::string_view run_colour(std::size_t i) {
  // Wraps around after eight colours: the ninth run looks like the first, and only its name tells
  // them apart.
  return kColours[i % std::size(kColours)];
}

// Every run that shares its name gets its 1-based position, the first included: two runs called
// "nightly" at positions 0 and 2 become "nightly (1)" and "nightly (3)". The number depends on the
// span, so a part of it would give other names.
std::string short_name(std::span<const RunRecord> runs, std::size_t i) {
  const std::string name = runs[i].file_name();
  for (std::size_t j = 0; j < runs.size(); ++j) {
    if (j != i && runs[j].file_name() == name) return name + " (" + std::to_string(i + 1) + ")";
  }
  return name;
}

std::string format_count(std::optional<double> value) {
  // Infinity and NaN are caught before `llround`, which has no defined result for them.
  if (!value || !std::isfinite(*value)) return std::string(kAbsent);
  return std::to_string(std::llround(*value));
}

std::string format_figure(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::string(kAbsent);
  const double magnitude = std::fabs(*value);
  // Keeps about three significant digits: 123.4 gives "123", 12.34 gives "12.3" and 1.234 gives
  // "1.23". The choice is made before rounding, so 99.96 shows as "100.0". The magnitude decides,
  // so negative values are treated alike.
  const char* format = magnitude >= 100.0 ? "%.0f" : magnitude >= 10.0 ? "%.1f" : "%.2f";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, *value);
  return buffer;
}

void append_run_legend(std::string& html, std::span<const RunRecord> runs) {
  html += "<ol class=\"runs\">\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunRecord& run = runs[i];
    const std::string name = short_name(runs, i);
    const std::string label = run.label();
    html += "<li>" + swatch(i);
    // Without a model the label already begins with the name.
    if (!label.starts_with(name)) html += "<span class=\"name\">" + escape_html(name) + "</span> ";
    html += "<span class=\"label\">" + escape_html(label) + "</span> <span class=\"meta\">" +
            escape_html(status_text(run)) + "</span></li>\n";
  }
  html += "</ol>\n";
}

// The four notices are independent, and a run may get several or none. A point both near
// saturation and in bursts is counted in both of the last two.
void append_saturation_banner(std::string& html, std::span<const RunRecord> runs) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string head = "<p class=\"banner\">" + swatch(i) + escape_html(short_name(runs, i));
    // Tells the reader that the figures were rebuilt, and from what, since they stand beside those
    // of finished runs in the same tables.
    if (runs[i].figures_from != FigureSource::ResultLine) {
      html += head + ": the run ended before its result line (status " +
              escape_html(runs[i].status.value_or("unknown")) +
              "); every figure of it on this page was computed from " +
              escape_html(source_text(runs[i])) + ".</p>\n";
    }
    if (runs[i].unfinished) {
      html += head + ": the run stopped during a point, " + escape_html(*runs[i].unfinished) +
              " (its completed requests are kept in requests.jsonl, marked unfinished_point).</p>\n";
    }
    if (const std::size_t n = saturated_points(runs[i]); n > 0) {
      html += head + ": " + std::to_string(n) + (n == 1 ? " point" : " points") + " with the " +
              escape_html(kNearSaturationText) + ".</p>\n";
    }
    if (const std::size_t n = burst_points(runs[i]); n > 0) {
      html += head + ": " + std::to_string(n) + (n == 1 ? " point" : " points") + " where " +
              escape_html(kBurstsText) + ". Their ITL figures are marked and never shown as the "
              "best.</p>\n";
    }
  }
}

void append_headline_table(std::string& html, std::span<const RunRecord> runs) {
  html += "<section><h2>Headline figures</h2>\n<table class=\"headline\"><thead><tr><th></th>";
  // One column per run in span order; each row written later must add its cells in that same
  // order.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    html += "<th scope=\"col\">" + swatch(i) + escape_html(short_name(runs, i)) +
            "<span class=\"label\">" + escape_html(runs[i].label()) + "</span></th>";
  }
  html += "</tr></thead><tbody>\n";
  for (const HeadlineGroup& group : headline_groups()) append_headline_group(html, group, runs);
  html += "<tr class=\"group\"><th colspan=\"" + std::to_string(runs.size() + 1) +
          "\">The run</th></tr>\n";

  append_text_row(html, "Status", runs, status_text);
  append_text_row(html, "Figures from", runs, source_text);
  // What was sent: the bench-v2 corpus identity, or the identity of the user's own workload.
  append_text_row(html, "Workload", runs, [](const RunRecord& run) {
    return run.bench_version.value_or("unknown");
  });
  // The warnings are joined with commas into one cell; an empty list reads "none", so that it is
  // not taken for missing data.
  append_text_row(html, "Environment warnings", runs, [](const RunRecord& run) {
    std::string text;
    for (const auto& w : run.env_warnings) text += (text.empty() ? "" : ", ") + w;
    return text.empty() ? std::string("none") : text;
  });
  append_text_row(html, "Points measured", runs, [](const RunRecord& run) {
    const std::size_t n = saturated_points(run);
    return std::to_string(run.points.size()) +
           (n ? " (" + std::to_string(n) + " with the client near saturation)" : "");
  });
  html += "</tbody></table>\n<p class=\"note\">";
  // With a single run no value can be best, so the rule would explain something the page does not
  // show.
  if (runs.size() > 1) {
    // The share is rounded to a tenth of a percent for display only: 0.0634 becomes 63 tenths and
    // reads "6.3". The comparison itself uses the unrounded share.
    html += "Best value of each row in bold, when it differs from every other run's by more "
            "than " + shortest(std::round(noise_share(runs) * 1000.0) / 10.0) +
            " % (the larger of 5 % and the runs' spread of repeats). ";
  }
  // The two latency bounds are taken from the suite's constants and follow them. The other numbers
  // in this note are literal text and must be changed by hand if the goodput rule changes.
  html += "SLO: p99 time to first token \u2264 " + shortest(suite::v2::kSloTtftMs) +
          " ms and p99 time per output token \u2264 " + shortest(suite::v2::kSloItlMs) +
          " ms. Goodput counts only points at concurrency \u2265 2 with at least 100 planned "
          "requests of which at least 99 % were good (completed within both bounds; "
          "docs/results.md): a run can meet the SLO at concurrency 1 and still have a goodput "
          "of 0. The concurrency-1 point's good requests per second are shown on their own "
          "row.</p></section>\n";
}

void append_point_tables(std::string& html, std::span<const RunRecord> runs) {
  html += "<section class=\"points\"><h2>Every measured point</h2>\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    html += "<h3>" + swatch(i) + escape_html(short_name(runs, i)) + " <span class=\"label\">" +
            escape_html(runs[i].label()) + "</span></h3>\n";
    // The reason stands above the table, and the points are still listed in full below it.
    if (runs[i].disqualified_reason) {
      html += "<p class=\"banner\">Disqualified: " + escape_html(*runs[i].disqualified_reason) +
              "</p>\n";
    }
    html +=
        "<table class=\"detail\"><thead><tr><th>#</th><th>phase</th><th>concurrency</th>"
        "<th>completed / planned</th><th>failed</th>" +
        figure_heads(kPointFigures) + "<th>SLO</th><th>client busy</th></tr></thead><tbody>\n";
    for (const auto& p : runs[i].points) append_point_row(html, p);
    if (runs[i].points.empty()) {
      // Seven fixed columns (five before the figures, two after) plus the eight of `kPointFigures`
      // make 15; a new fixed column must be counted here too.
      html += "<tr><td colspan=\"" + std::to_string(7 + std::size(kPointFigures)) +
              "\" class=\"text\">No point was measured.</td></tr>\n";
    }
    html += "</tbody></table>\n";
    // The rate, workload and answer tables are each written only if at least one point of this run
    // has something for them.
    if (std::any_of(runs[i].points.begin(), runs[i].points.end(),
                    [](const PointRecord& p) { return p.open_loop(); })) {
      append_rate_table(html, runs[i]);
    }
    if (std::any_of(runs[i].points.begin(), runs[i].points.end(),
                    [](const PointRecord& p) { return p.has_workload_figures(); })) {
      append_workload_table(html, runs[i]);
    }
    // Called without a test because it checks for sessions itself. The run's index goes along as
    // the colour, so its chart matches the swatch in the heading.
    append_sessions_table(html, runs[i], i);
    if (std::any_of(runs[i].points.begin(), runs[i].points.end(),
                    [](const PointRecord& p) { return p.answer_figures; })) {
      append_answer_table(html, runs[i]);
    }
  }
  html += "</section>\n";
}

}  // namespace tavrin::report
