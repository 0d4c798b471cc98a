// What the saved files tell about a run over time: the points' requests on the run's clock
// (requests.jsonl's "start_ms" and "end_ms") and the engine's own metrics (engine-metrics.jsonl).
#include <algorithm>
#include <string>

#include "report/over_time.h"
#include "report/run_data.h"
#include "report/tables.h"
#include "saved_run/saved_run.h"

namespace tavrin::report {

namespace {

using jsonval::Json;
using timeline::TimedRequest;

// The value of `key` when it is a number; null otherwise.
Json number_or_null(const Json& line, std::string_view key) {
  return jsonval::opt_num(jsonval::num(line, key));
}

}  // namespace

// A missing or non-numeric time leaves its field empty and does not reject the line, so what reads
// a TimedRequest has to allow for absent values.
TimedRequest timed_request(const Json& line) {
  TimedRequest r;
  r.start_ms = jsonval::num(line, "start_ms");
  r.end_ms = jsonval::num(line, "end_ms");
  r.ttft_ms = jsonval::num(line, "ttft_ms");
  r.e2el_ms = jsonval::num(line, "e2el_ms");
  // Clamped before the cast because converting a double outside the range of the target type is
  // undefined: -5 becomes 0 and 5000000000 becomes 4294967295. An absent count is taken as 0.
  r.output_tokens = static_cast<std::uint32_t>(
      std::clamp(jsonval::num(line, "output_tokens").value_or(0), 0.0, 4294967295.0));
  // An explicit null means the same as no key at all: the request succeeded. Any other value,
  // whatever its text, marks it failed.
  const auto reason = line.find("failure_reason");
  r.failed = reason != line.end() && !reason->is_null();
  if (const auto itl = line.find("itl_ms"); itl != line.end() && itl->is_array()) {
    for (const Json& gap : *itl) {
      // Entries that are not numbers are dropped, so itl_ms can be shorter than the saved array.
      if (gap.is_number()) r.itl_ms.push_back(gap.get<double>());
    }
  }
  r.scheduled_ms = jsonval::num(line, "scheduled_ms");
  r.send_lag_ms = jsonval::num(line, "send_lag_ms");
  return r;
}

// The window has to be found before its figures, since figures_in works within its bounds. Without
// a window p.steady is not assigned, and the tables take an empty one to mean that there is just
// the whole point to show.
void fill_point_over_time(PointRecord& p, const std::vector<TimedRequest>& requests) {
  p.seconds = timeline::per_second(requests);
  p.whole = timeline::whole_figures(requests);
  p.steady_window = p.open_loop() ? timeline::rate_window(requests)
                                  : timeline::closed_loop_window(requests, p.concurrency);
  if (p.steady_window) p.steady = timeline::figures_in(requests, *p.steady_window);
}

// Reads with the url "*" and reads of a single engine are gathered apart and never mixed. If there
// is at least one "*" read, those are returned; failing that, the reads of the first url met;
// failing that, null. Lines for a, b, a without a "*" give the two reads of a.
Json read_engine_metrics(std::string_view lines) {
  Json combined = Json::array();
  Json single = Json::array();
  std::optional<std::string> first_url;
  for_each_object_line(lines, [&](const Json& line) {
    const auto t = jsonval::num(line, "t_ms");
    const auto url = line.find("url");
    // Without a time a read has no place on the time axis, and without a url it can't be assigned
    // to either list.
    if (!t || url == line.end() || !url->is_string()) return;
    const std::string& name = url->get_ref<const std::string&>();
    Json kept = {{"t_ms", *t},
                 {"phase", line.value("phase", std::string())},
                 {"running", number_or_null(line, "running")},
                 {"waiting", number_or_null(line, "waiting")},
                 {"kv_usage", number_or_null(line, "kv_usage")},
                 {"preemptions_per_s", number_or_null(line, "preemptions_per_s")}};
    if (name == "*") {
      combined.push_back(std::move(kept));
    } else if (!first_url || *first_url == name) {
      // The first url met is held from here on; reads of a second engine would interleave two
      // unrelated series in one line of the chart.
      first_url = name;
      single.push_back(std::move(kept));
    }
  });
  if (!combined.empty()) return combined;
  if (!single.empty()) return single;
  return nullptr;
}

namespace {

// Needs a point with at least one second, as it reads the first and the last of them;
// timeline_json checks that before calling.
Json point_timeline(const PointRecord& p) {
  using saved_run::saved_num;
  Json seconds = Json::array();
  const bool open = p.open_loop();
  for (const timeline::Second& s : p.seconds) {
    // A closed-loop point queues nothing in the client and has no schedule to lag behind.
    const std::optional<double> queued = open ? std::optional(s.queued) : std::nullopt;
    // The values are told apart by position alone, in the order given at timeline_json's
    // declaration. The script that reads them depends on it, so an insertion in the middle would
    // shift all that follows.
    seconds.push_back(Json::array({s.t_s, saved_num(s.in_flight), s.completions, s.failures,
                                   saved_num(s.output_tokens), saved_num(s.ttft_p50_ms),
                                   saved_num(s.ttft_p99_ms), saved_num(s.gap_p99_ms),
                                   saved_num(queued), saved_num(s.send_lag_p50_ms),
                                   saved_num(s.send_lag_p99_ms)}));
  }
  Json steady = nullptr;
  if (p.steady_window) {
    steady = Json::array({saved_num(p.steady_window->from_ms / 1000),
                          saved_num(p.steady_window->to_ms / 1000)});
  }
  // t_s is the start of a second, hence the 1 added for the end: a point whose last second starts
  // at 41 ends at 42.
  return {{"index", p.index},
          {"name", point_name(p)},
          {"from_s", p.seconds.front().t_s},
          {"to_s", p.seconds.back().t_s + 1},
          {"steady", std::move(steady)},
          {"seconds", std::move(seconds)}};
}

// The engine's reads as columns, times in seconds.
Json engine_columns(const Json& reads) {
  // A run whose metrics were not read has null here, and it is passed on as null.
  if (!reads.is_array()) return nullptr;
  Json columns = Json::object();
  for (const char* key : {"running", "waiting", "kv_usage", "preemptions_per_s"}) {
    columns[key] = Json::array();
  }
  columns["t_s"] = Json::array();
  for (const Json& read : reads) {
    columns["t_s"].push_back(saved_run::saved_num(read.value("t_ms", 0.0) / 1000));
    for (const char* key : {"running", "waiting", "kv_usage", "preemptions_per_s"}) {
      // A missing key is stored as null so that the columns keep equal lengths: entry n of each
      // one belongs to entry n of t_s.
      columns[key].push_back(read.contains(key) ? read[key] : Json(nullptr));
    }
  }
  return columns;
}

}  // namespace

// Points without seconds are left out, so a position in this list need not equal the point's own
// index, which is why "index" is saved with it. For a null result chart_data leaves the run's
// "timeline" key out.
Json timeline_json(const RunRecord& run) {
  Json points = Json::array();
  for (const PointRecord& p : run.points) {
    if (!p.seconds.empty()) points.push_back(point_timeline(p));
  }
  if (points.empty()) return nullptr;
  return {{"points", std::move(points)}, {"engine", engine_columns(run.engine_metrics)}};
}

}  // namespace tavrin::report
