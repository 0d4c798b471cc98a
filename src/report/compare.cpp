// Two runs or more compared point by point: the points they have in common side by side, with
// each run's ratio to the first and whether a difference stays within the runs' own spread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include "report/page.h"
#include "report/tables.h"

namespace tavrin::report {

using figures::Figure;

namespace {

// What matches two points of different runs: closed-loop points by concurrency, rate points by
// offered rate (to a millionth of a request per second).
using PointKey = std::pair<bool, std::int64_t>;  // (open loop, concurrency or rate x 1e6)

PointKey key_of(const PointRecord& p) {
  if (p.open_loop()) return {true, std::llround(*p.values[Figure::OfferedRps] * 1e6)};
  return {false, static_cast<std::int64_t>(p.concurrency)};
}

// The point each key names in a run: the first measured, repeats left out; and the repeats of
// it, which give a spread.
struct Matched {
  const PointRecord* point = nullptr;
  std::vector<const PointRecord*> repeats;
};

std::map<PointKey, Matched> points_by_key(const RunRecord& run) {
  std::map<PointKey, Matched> out;
  for (const PointRecord& p : run.points) {
    if (!p.completed || *p.completed <= 0) continue;
    Matched& m = out[key_of(p)];
    if (p.phase == "repeat") {
      m.repeats.push_back(&p);
    } else if (m.point == nullptr) {
      m.point = &p;
    }
  }
  return out;
}


// One compared figure, and the band that is its run's own spread (none: no honest one
// recorded).
struct Compared {
  Figure figure;
  // The upper end of the requests' own spread for a median (its p99): a p50 whose band
  // p50..p99 overlaps the other run's is within what single requests vary by.
  std::optional<Figure> band_top = std::nullopt;
  // The figure of a whole point (a rate): its repeats, when both runs have some, give the spread.
  bool repeats_spread = false;
  bool open_loop_only = false;
};

constexpr Compared kCompared[] = {
    {Figure::OutputTps, std::nullopt, true},
    {Figure::GoodputRps, std::nullopt, true},
    {Figure::TtftP50, Figure::TtftP99},
    {Figure::TtftP99},
    {Figure::ItlP50, Figure::ItlP99},
    {Figure::TpotP99},
    {Figure::TtftSchedP50, Figure::TtftSchedP99, false, true},
    {Figure::TtftSchedP99, std::nullopt, false, true},
};

struct Range {
  double lo, hi;
};

std::optional<Range> band(const PointRecord& p, const Compared& f) {
  const auto lo = p.figure(f.figure);
  const auto hi = p.figure(*f.band_top);
  if (!lo || !hi) return std::nullopt;
  return Range{std::min(*lo, *hi), std::max(*lo, *hi)};
}

// The point's figure and its repeats', lowest to highest; none without a repeat.
std::optional<Range> repeats_range(const Matched& m, const Compared& f) {
  const auto own = m.point->figure(f.figure);
  if (m.repeats.empty() || !own) return std::nullopt;
  Range r{*own, *own};
  for (const PointRecord* p : m.repeats) {
    if (const auto v = p->figure(f.figure)) r = {std::min(r.lo, *v), std::max(r.hi, *v)};
  }
  return r;
}

// Whether run b's figure differs from run a's by more than their own spread: "within spread"
// or "apart", with the measure; empty when neither run records one for the figure.
std::string spread_verdict(const Matched& a, const Matched& b, const Compared& f) {
  std::optional<Range> ra, rb;
  std::string measure;
  if (f.band_top) {
    ra = band(*a.point, f);
    rb = band(*b.point, f);
    measure = " (p50\u2013p99 of the requests)";
  } else if (f.repeats_spread) {
    ra = repeats_range(a, f);
    rb = repeats_range(b, f);
    measure = " (range of the repeats)";
  }
  if (!ra || !rb) return "";
  const bool overlap = ra->lo <= rb->hi && rb->lo <= ra->hi;
  return (overlap ? "within spread" : "apart") + measure;
}

std::string point_name(const PointRecord& p) {
  if (p.open_loop()) return format_figure(p.values[Figure::OfferedRps]) + " req/s offered";
  return "concurrency " + std::to_string(p.concurrency);
}

std::string ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *a == 0.0) return "\u2014";
  return format_figure(*b / *a) + "\u00d7";
}

void append_matched_rows(std::string& html, std::span<const RunRecord> runs,
                         const std::vector<const Matched*>& matched) {
  const Matched& first = *matched[0];
  std::vector<const Compared*> figures;
  for (const Compared& f : kCompared) {
    if (f.open_loop_only && !first.point->open_loop()) continue;
    figures.push_back(&f);
  }
  const std::string span = std::to_string(figures.size() + 1);
  html += "<tr class=\"matched\"><th scope=\"row\" rowspan=\"" + span + "\">" +
          escape_html(point_name(*first.point)) +
          "</th><td class=\"text\">completed / planned</td>";
  for (const Matched* m : matched) {
    html += "<td>" + (m ? format_count(m->point->completed) + " / " +
                              std::to_string(m->point->num_prompts)
                        : std::string("\u2014")) + "</td>";
  }
  for (std::size_t k = 1; k < runs.size(); ++k) html += "<td></td><td></td>";
  html += "</tr>\n";
  for (const Compared* f : figures) {
    html += "<tr><td class=\"text\">" + figures::heading(f->figure) + "</td>";
    for (const Matched* m : matched) {
      html += "<td>" + (m ? format_figure(m->point->figure(f->figure)) : std::string("\u2014")) +
              "</td>";
    }
    for (std::size_t k = 1; k < matched.size(); ++k) {
      const Matched* m = matched[k];
      const std::string verdict = m ? spread_verdict(first, *m, *f) : "";
      const bool apart = verdict.starts_with("apart");
      html += std::string(apart ? "<td class=\"apart\">" : "<td>") +
              (m ? ratio(first.point->figure(f->figure), m->point->figure(f->figure)) : "\u2014") +
              "</td><td class=\"text spread\">" + escape_html(verdict) + "</td>";
    }
    html += "</tr>\n";
  }
}

}  // namespace

void append_compare_table(std::string& html, std::span<const RunRecord> runs) {
  if (runs.size() < 2) return;
  std::vector<std::map<PointKey, Matched>> by_run;
  for (const RunRecord& run : runs) by_run.push_back(points_by_key(run));
  html += "<section class=\"compare\"><h2>Matched points side by side</h2>\n";
  html +=
      "<p class=\"note\">The points the runs have in common (the same concurrency, or the same "
      "offered rate), each figure beside the others and as a ratio to the first run. \"Within "
      "spread\" says the difference is no larger than what the runs themselves vary by: for a "
      "median, the two runs' p50\u2013p99 bands of single requests overlap; for a point's "
      "throughput, the ranges of the point and its repeats overlap. It is not a significance "
      "test; with no such measure (a p99, or a point without repeats) nothing is said. Ratios "
      "apart from the spread are in bold.</p>\n";
  html += "<table class=\"detail compare\"><thead><tr><th>point</th><th>figure</th>";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    html += "<th>" + escape_html(short_name(runs, i)) + "</th>";
  }
  for (std::size_t i = 1; i < runs.size(); ++i) {
    html += "<th>" + escape_html(short_name(runs, i)) + " \u00f7 " +
            escape_html(short_name(runs, 0)) + "</th><th>difference</th>";
  }
  html += "</tr></thead><tbody>\n";
  std::size_t rows = 0;
  for (const auto& [key, first] : by_run[0]) {
    if (first.point == nullptr) continue;
    std::vector<const Matched*> matched = {&first};
    bool other = false;
    for (std::size_t i = 1; i < runs.size(); ++i) {
      const auto it = by_run[i].find(key);
      const bool found = it != by_run[i].end() && it->second.point != nullptr;
      matched.push_back(found ? &it->second : nullptr);
      other = other || found;
    }
    if (!other) continue;
    append_matched_rows(html, runs, matched);
    ++rows;
  }
  if (rows == 0) {
    html += "<tr><td colspan=\"" + std::to_string(2 + runs.size() * 3 - 2) +
            "\" class=\"text\">The runs have no point in common.</td></tr>\n";
  }
  html += "</tbody></table></section>\n";
}

}  // namespace tavrin::report
