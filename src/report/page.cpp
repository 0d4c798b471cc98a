/*
 * Builds the whole report as one HTML string with its styles, scripts and data inlined. The
 * sections are appended in reading order to a shared string, with charts as empty canvases; the
 * figures to draw travel separately as a JSON block that the inlined scripts pick up. Canvas ids
 * and JSON keys are therefore a contract with those scripts. Text from a run must pass through the
 * HTML escaper on its way into markup, and the JSON through its own escaper on its way into a
 * script element.
 */
#include "report/page.h"

#include "report/over_time.h"
#include "report/tables.h"
#include "saved_run/saved_run.h"
#include "suite/v2/suite.h"

namespace tavrin::report {

namespace {

using jsonval::Json;

// The figures of the data block keep the saved files' six decimals.
using saved_run::saved_num;

// One point as the charts need it, with figures under fixed keys. The verdicts on saturation and
// bursts are worked out here and sent as booleans, so the page marks the same points as the tables
// do.
Json point_json(const PointRecord& p) {
  Json j = Json::object();
  j["index"] = p.index;
  j["phase"] = p.phase;
  j["concurrency"] = p.concurrency;
  j["output_tps"] = saved_num(p.values[figures::Figure::OutputTps]);
  j["goodput_rps"] = saved_num(p.values[figures::Figure::GoodputRps]);
  j["ttft_p50_ms"] = saved_num(p.values[figures::Figure::TtftP50]);
  j["ttft_p99_ms"] = saved_num(p.values[figures::Figure::TtftP99]);
  j["itl_p50_ms"] = saved_num(p.values[figures::Figure::ItlP50]);
  j["itl_p99_ms"] = saved_num(p.values[figures::Figure::ItlP99]);
  j["tpot_p99_ms"] = saved_num(p.values[figures::Figure::TpotP99]);
  j["duration_s"] = saved_num(p.duration_s);
  j["avg_power_w"] = saved_num(p.values[figures::Figure::AvgPower]);
  j["max_power_w"] = saved_num(p.values[figures::Figure::MaxPower]);
  j["near_saturation"] = p.near_saturation();
  j["bursts"] = p.bursts();
  // A closed-loop point lacks these keys altogether, rather than having them as null.
  if (p.open_loop()) {
    j["offered_rps"] = saved_num(p.values[figures::Figure::OfferedRps]);
    j["achieved_rps"] = saved_num(p.values[figures::Figure::AchievedRps]);
    j["send_lag_p50_ms"] = saved_num(p.values[figures::Figure::SendLagP50]);
    j["send_lag_p99_ms"] = saved_num(p.values[figures::Figure::SendLagP99]);
    j["ttft_sched_p50_ms"] = saved_num(p.values[figures::Figure::TtftSchedP50]);
    j["ttft_sched_p99_ms"] = saved_num(p.values[figures::Figure::TtftSchedP99]);
    j["client_behind"] = p.client_behind;
    j["scheduled_rps"] = saved_num(p.scheduled_rps);
    j["waited"] = saved_num(p.waited);
  }
  return j;
}

// Either power figure on a single point is enough to draw the power chart for all runs.
bool any_power(std::span<const RunRecord> runs) {
  for (const auto& run : runs) {
    for (const auto& p : run.points) {
      if (p.values[figures::Figure::AvgPower] || p.values[figures::Figure::MaxPower]) return true;
    }
  }
  return false;
}

// Takes a pointer to a const member function without arguments that returns bool, so that one loop
// serves near_saturation, bursts, open_loop and closed_loop.
bool any_point(std::span<const RunRecord> runs, bool (PointRecord::*test)() const) {
  for (const auto& run : runs) {
    for (const auto& p : run.points) {
      if ((p.*test)()) return true;
    }
  }
  return false;
}

// A chart of the page, not a measured figure: inside this namespace the name hides nothing of
// figures::Figure, which is why the code above spells that one in full. With both flags false, the
// kind of point plays no part in whether the chart is drawn.
struct Figure {
  std::string_view id;
  std::string_view title;
  std::string_view caption;
  bool open_loop = false;    // drawn only for runs with rate points
  bool closed_loop = false;  // drawn only for runs with closed-loop points
};

// The order here is the order on the page. An id becomes part of the canvas id, and append_figures
// also compares some of them by name ("power", "itl", "tradeoff"), so renaming one means changing
// it there too. Titles and captions are written out unescaped, the title also inside an attribute,
// so they must not contain markup characters or double quotes.
constexpr Figure kFigures[] = {
    {"throughput", "Output tokens per second vs concurrency",
     "How much text the engine produces per second as more requests are kept in flight. "
     "Higher is better; the curve flattens where the engine saturates.",
     false, true},
    {"ttft", "Time to first token vs concurrency",
     "Solid: median (p50); dashed: 99th percentile (p99). The grey line is the SLO bound on "
     "p99 TTFT. Lower is better; logarithmic scale.",
     false, true},
    {"itl", "Inter-token latency vs concurrency",
     "Solid: ITL p50; dashed: ITL p99; dotted: p99 time per output token (TPOT), the figure "
     "the SLO judges. The grey line is the SLO bound on p99 TPOT. Logarithmic scale. The legend "
     "names each run once, then the line styles.",
     false, true},
    {"goodput", "Goodput vs concurrency",
     "Requests per second that met both good bounds, at points with enough requests to judge. "
     "Triangles: bisection points; diamonds: repeats of the decisive point.",
     false, true},
    {"tradeoff", "Latency\u2013throughput trade-off",
     "Each point is one concurrency (labelled), joined in order of concurrency; diamonds are "
     "repeats of the decisive point, not joined. Right is more throughput, down is smoother "
     "streaming: the curve closer to the bottom right serves more at the same latency.",
     false, true},
    {"power", "GPU power at each point",
     "Average (solid) and peak (dashed) board power over each measured point, in measurement "
     "order."},
    {"rate-latency", "Time to first token vs offered request rate",
     "Thin lines: counted from the send (what the engine did); thick lines: counted from the "
     "scheduled instant (what a user arriving then saw, queueing included). Solid p50, dashed "
     "p99; the grey line is the SLO bound on p99 TTFT. Logarithmic scale.",
     true},
    {"rate-achieved", "Achieved vs offered request rate",
     "The rate at which requests were actually sent (solid), and the drawn schedule's own rate "
     "(dotted: a random schedule of n requests differs from the offered rate by about "
     "rate/\u221an), against the rate asked for. Achieved on the dotted line: the schedule was "
     "held; below it the client or the slots held it back.",
     true},
    {"rate-lag", "Send lag vs offered request rate",
     "How late requests left the client after their scheduled instants: solid p50, dashed p99. "
     "It includes waits for a free slot; above 1 ms with no wait, the client itself fell behind "
     "(points ringed in black). Logarithmic scale.",
     true},
};

// The conditions are worked out once over all runs, so a comparison of a closed-loop run with a
// rate run shows both sets of charts. With closed-loop points alone, the three rate charts drop
// out and five remain, plus the power chart if any power was measured.
void append_figures(std::string& html, std::span<const RunRecord> runs) {
  const bool power = any_power(runs);
  const bool saturation = any_point(runs, &PointRecord::near_saturation);
  const bool bursts = any_point(runs, &PointRecord::bursts);
  const bool open_loop = any_point(runs, &PointRecord::open_loop);
  const bool closed_loop = any_point(runs, &PointRecord::closed_loop);
  html += "<section class=\"figures\">\n";
  for (const Figure& f : kFigures) {
    if (f.id == "power" && !power) continue;
    if (f.open_loop && !open_loop) continue;
    if (f.closed_loop && !closed_loop) continue;
    html += "<figure class=\"figure\"><figcaption><h3>" + std::string(f.title) + "</h3><p>" +
            std::string(f.caption);
    // Joined to the caption only when some point is marked, so the reader isn't told of rings that
    // appear nowhere. The power chart is left out of it.
    if (saturation && f.id != "power") {
      html += " Points ringed in black: " + escape_html(kNearSaturationText) + ".";
    }
    // Added just to the two charts named here, and again only if a point has bursts.
    if (bursts && (f.id == "itl" || f.id == "tradeoff")) {
      html += " Crossed points: " + escape_html(kBurstsText) + ".";
    }
    html += "</p></figcaption><div class=\"chart\"><canvas id=\"chart-" + std::string(f.id) +
            "\" role=\"img\" aria-label=\"" + std::string(f.title) +
            "\"></canvas></div></figure>\n";
  }
  html += "</section>\n";
}

// Sets an attribute on the root element to empty and then appends the message of each uncaught
// error or unhandled promise rejection. Present but empty thus means that the recorder ran and
// heard nothing; after errors "a" and "b" it reads "a b".
constexpr std::string_view kErrorRecorder =
    "(function(){var r=document.documentElement;r.setAttribute('data-report-errors','');"
    "function note(m){r.setAttribute('data-report-errors',"
    "(r.getAttribute('data-report-errors')+' '+m).trim());}"
    "window.addEventListener('error',function(e){note(String(e.message||'error'));});"
    "window.addEventListener('unhandledrejection',function(e){note(String(e.reason));});})();";

void append_head(std::string& html, std::span<const RunRecord> runs, const PageAssets& assets) {
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  std::string title = "tavrin-bench report";
  // A single run gives its label, three runs give "3 runs compared", and an empty list leaves the
  // bare title. The label is a run's own text, so the joined title is escaped below.
  if (runs.size() == 1) title += ": " + runs[0].label();
  if (runs.size() > 1) title += ": " + std::to_string(runs.size()) + " runs compared";
  html += "<title>" + escape_html(title) + "</title>\n";
  html += "<style>\n" + std::string(assets.style) + "\n</style>\n";
  // Placed in the head, ahead of the scripts at the end of the body, because it can only note
  // errors raised after its listeners are in place.
  html += "<script>" + std::string(kErrorRecorder) + "</script>\n</head>\n";
}

// Inline scripts run in the order they stand in, so the data block and the chart library come
// before the scripts that use them. The assets are inserted unchanged: a closing script tag inside
// one of them would end its element early.
void append_scripts(std::string& html, std::span<const RunRecord> runs, const PageAssets& assets) {
  // The type application/json keeps the browser from running the block; a script has to fetch its
  // text by the id and parse it.
  html += "<script type=\"application/json\" id=\"report-data\">" + script_json(chart_data(runs)) +
          "</script>\n";
  html += "<script>\n" + std::string(assets.chart_library) + "\n</script>\n";
  html += "<script>\n" + std::string(assets.script) + "\n</script>\n";
  if (!assets.timeline_script.empty()) {
    html += "<script>\n" + std::string(assets.timeline_script) + "\n</script>\n";
  }
}

}  // namespace

// Covers both kinds of quote, so the result can stand in an attribute as well as between tags. One
// pass replaces each character once; calling it twice on the same text would escape the ampersands
// of the first result and show them to the reader.
std::string escape_html(std::string_view text) {
  const std::string clean = jsonval::lossy_utf8(text);
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Bytes of a multi-byte character land here and are copied one by one, which leaves the
      // character whole.
      default:
        out += c;
    }
  }
  return out;
}

std::string script_json(const Json& value) {
  const std::string text = jsonval::dump_compact(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The HTML parser looks for the closing tag before any JSON is read, so a run label holding
    // one would end the block in the middle of the data.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (text.compare(i, 3, "\u2028") == 0 || text.compare(i, 3, "\u2029") == 0) {
      // Both line separators are three bytes in UTF-8 and differ only in the last, A8 for U+2028
      // and A9 for U+2029, so that byte picks the escape.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Two bytes are skipped here and the third by the loop's own step.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Holds what the page's scripts draw: the bounds, the texts of the marks and one entry for each
// run. The runs are neither filtered nor sorted, because the timeline sections refer to them by
// position.
Json chart_data(std::span<const RunRecord> runs) {
  Json data = Json::object();
  // The bound on TPOT is taken from the constant named for ITL; the chart captions likewise state
  // it as a bound on p99 TPOT.
  data["slo"] = {{"ttft_p99_ms", suite::v2::kSloTtftMs}, {"tpot_p99_ms", suite::v2::kSloItlMs}};
  data["near_saturation_text"] = kNearSaturationText;
  data["client_behind_text"] = saved_run::kClientBehindText;
  data["bursts_text"] = kBurstsText;
  Json list = Json::array();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Json points = Json::array();
    for (const auto& p : runs[i].points) points.push_back(point_json(p));
    // Name and colour are both looked up by the run's position, as the swatches in the page's
    // headings are, so a run keeps one colour throughout.
    Json run = {{"label", short_name(runs, i)},
                {"color", std::string(run_colour(i))},
                {"points", std::move(points)}};
    // The key is left out for a run without figures per second, so a script has to test for it
    // before reading.
    if (Json timeline = timeline_json(runs[i]); !timeline.is_null()) run["timeline"] = timeline;
    list.push_back(std::move(run));
  }
  data["runs"] = std::move(list);
  return data;
}

// Fixes the order of the page's parts. Each helper appends to the same string and leaves its own
// elements closed, except append_head, which opens the html element that is closed at the end
// here.
std::string build_page(std::span<const RunRecord> runs, const PageAssets& assets) {
  std::string html;
  append_head(html, runs, assets);
  html += "<body>\n<header><h1>Benchmark report</h1>\n";
  append_run_legend(html, runs);
  html += "</header>\n<main>\n";
  append_saturation_banner(html, runs);
  append_headline_table(html, runs);
  append_figures(html, runs);
  // The section consists of canvases that the timeline script fills; without that script they
  // would stay blank, so it is left out.
  if (!assets.timeline_script.empty()) append_timeline_section(html, runs);
  append_compare_table(html, runs);
  append_point_tables(html, runs);
  append_steady_tables(html, runs);
  html += "</main>\n<footer><p>Written by tavrin-bench. Charts drawn with " +
          escape_html(assets.chart_library_name) +
          " (MIT licence), inlined: this page needs no network. What each figure means: "
          "docs/results.md in the tavrin-bench sources.</p></footer>\n";
  // Comes after the main part so that the canvases already exist in the document when the scripts
  // run and look them up.
  append_scripts(html, runs, assets);
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace tavrin::report
