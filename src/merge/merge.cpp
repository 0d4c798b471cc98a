#include "merge/merge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "merge/members.h"
#include "merge/points.h"
#include "reduce/reduce.h"
#include "saved_run/format.h"
#include "saved_run/saved_run.h"
#include "suite/v2/suite.h"

namespace tavrin::merge {

namespace {

using jsonval::Json;

BenchError refuse(const std::string& why) { return BenchError::usage("merge: " + why); }

// One saved line: its text as written, its object and its number in the file (from 1).
struct Line {
  std::string_view text;
  Json value;
  std::size_t number = 0;
};

// The lines of a JSON-lines text; blank lines and a last line cut short are passed over.
std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    Json value = Json::parse(line, nullptr, false);
    if (value.is_object()) out.push_back({line, std::move(value), number});
  }
  return out;
}

// The members the merge reads, with the kind of value it takes from each.
constexpr Member kMetaMembers[] = {{"started_at", Kind::Text}, {"points", Kind::List}};
constexpr Member kShardMembers[] = {{"index", Kind::Whole, true},
                                    {"count", Kind::Whole, true},
                                    {"boot_id", Kind::Text},
                                    {"wall_at_start_unix_ns", Kind::Integer},
                                    {"monotonic_at_start_ns", Kind::Integer}};
constexpr Member kLineMembers[] = {{"event", Kind::Text}};
constexpr Member kPointMembers[] = {{"summary", Kind::Object, true},
                                    {"phase", Kind::Text},
                                    {"concurrency", Kind::Count},
                                    {"num_prompts", Kind::Count}};
constexpr Member kResultMembers[] = {{"columns", Kind::Object}};
constexpr Member kMetricsMembers[] = {{"rate", Kind::Object}};
constexpr Member kRequestMembers[] = {
    {"point", Kind::Whole}, {"request", Kind::Whole}, {"turn", Kind::Whole}};

// The shard's file `file`, for messages.
std::string file_of(const ShardTexts& texts, std::string_view file) {
  return texts.name + "/" + std::string(file);
}

// What is wrong with a run.jsonl line, as far as the merge reads it.
std::optional<std::string> line_misfit(const Line& line) {
  const std::string where = "line " + std::to_string(line.number);
  if (auto wrong = misfit(line.value, kLineMembers, where)) return wrong;
  const Json& event = member(line.value, "event");
  if (event == "point") return misfit(line.value, kPointMembers, where);
  if (event != "result") return std::nullopt;
  if (auto wrong = misfit(line.value, kResultMembers, where)) return wrong;
  const Json& metrics = member(line.value, "metrics");
  if (!metrics.is_object()) return std::nullopt;
  return misfit(metrics, kMetricsMembers, "the metrics of " + where);
}

struct Shard {
  const ShardTexts* texts = nullptr;
  Json meta;
  Json shard;  // meta["shard"]
  std::vector<Line> lines;
  std::vector<std::size_t> points;  // indexes of the point lines
  std::size_t result = 0;           // index of the result line
  std::uint64_t index = 0;
};

Expected<Shard> read_shard(const ShardTexts& texts) {
  Shard s;
  s.texts = &texts;
  s.meta = Json::parse(texts.meta, nullptr, false);
  if (!s.meta.is_object() || !s.meta.contains("shard") || !s.meta["shard"].is_object()) {
    return refuse(texts.name + " is not a shard of a run: its run-meta.json has no \"shard\"");
  }
  const std::string meta_file = file_of(texts, saved_run::kMetaFile);
  if (auto wrong = misfit(s.meta, kMetaMembers, "the run's meta")) {
    return refuse(meta_file + ": " + *wrong);
  }
  s.shard = s.meta["shard"];
  if (auto wrong = misfit(s.shard, kShardMembers, "\"shard\"")) {
    return refuse(meta_file + ": " + *wrong);
  }
  s.index = s.shard["index"].get<std::uint64_t>();
  s.lines = lines_of(texts.run);
  std::optional<std::size_t> result;
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    if (auto wrong = line_misfit(s.lines[i])) {
      return refuse(file_of(texts, saved_run::kRunFile) + ": " + *wrong);
    }
    const std::string event = s.lines[i].value.value("event", "");
    if (event == "point") s.points.push_back(i);
    if (event == "result") result = i;
  }
  if (!result) return refuse(texts.name + " has no result line: the run did not finish");
  s.result = *result;
  return s;
}

// The member `key` of `object` as text, for messages.
std::string shown(const Json& object, const char* key) {
  return object.contains(key) ? jsonval::dump_compact(object[key]) : "none";
}

// The first shard against each other one: the same count, identity, job and epoch.
Status check_alike(const Shard& a, const Shard& b) {
  const auto differ = [&](const std::string& what, const std::string& x, const std::string& y) {
    return refuse("different " + what + ": " + a.texts->name + " has " + x + ", " +
                  b.texts->name + " has " + y);
  };
  if (member(a.shard, "count") != member(b.shard, "count")) {
    return differ("shard counts", shown(a.shard, "count"), shown(b.shard, "count"));
  }
  for (const char* key : {"model", "profile", "objective", "bench_binary_version"}) {
    if (member(a.meta, key) != member(b.meta, key)) {
      return differ(std::string("identities (") + key + ")", shown(a.meta, key),
                    shown(b.meta, key));
    }
  }
  const Json& ra = a.lines[a.result].value;
  const Json& rb = b.lines[b.result].value;
  if (member(ra, "bench_version") != member(rb, "bench_version")) {
    return differ("identities (bench_version)", shown(ra, "bench_version"),
                  shown(rb, "bench_version"));
  }
  if (member(a.shard, "job_sha256") != member(b.shard, "job_sha256")) {
    return differ("jobs (job_sha256)", shown(a.shard, "job_sha256"), shown(b.shard, "job_sha256"));
  }
  if (member(a.shard, "epoch_unix_ns") != member(b.shard, "epoch_unix_ns")) {
    return differ("epochs (startAt)", shown(a.shard, "start_at"), shown(b.shard, "start_at"));
  }
  if (member(ra, "status") != member(rb, "status")) {
    return differ("statuses", shown(ra, "status"), shown(rb, "status"));
  }
  if (a.points.size() != b.points.size()) {
    return differ("points", std::to_string(a.points.size()) + " point lines",
                  std::to_string(b.points.size()));
  }
  for (std::size_t k = 0; k < a.points.size(); ++k) {
    const Json& pa = a.lines[a.points[k]].value;
    const Json& pb = b.lines[b.points[k]].value;
    if (member(pa, "phase") != member(pb, "phase") ||
        member(pa, "offered_rps") != member(pb, "offered_rps")) {
      return differ("points", "point " + std::to_string(k) + " at " + shown(pa, "offered_rps"),
                    shown(pb, "offered_rps"));
    }
  }
  return ok_status();
}

// Every index below the count exactly once; the shards sorted by index.
Status check_indexes(std::vector<Shard>& shards) {
  std::stable_sort(shards.begin(), shards.end(),
            [](const Shard& x, const Shard& y) { return x.index < y.index; });
  const std::uint64_t count = shards.front().shard.value("count", std::uint64_t{0});
  for (std::size_t i = 1; i < shards.size(); ++i) {
    if (shards[i].index == shards[i - 1].index) {
      return refuse("index " + std::to_string(shards[i].index) + " repeated: " +
                    shards[i - 1].texts->name + " and " + shards[i].texts->name);
    }
  }
  for (std::uint64_t want = 0, i = 0; want < count; ++want, ++i) {
    if (i >= shards.size() || shards[i].index != want) {
      return refuse("index " + std::to_string(want) + " of " + std::to_string(count) +
                    " missing: give every shard's folder");
    }
  }
  if (shards.size() != count) {
    return refuse("index " + std::to_string(shards.back().index) + " is not below the count " +
                  std::to_string(count));
  }
  return ok_status();
}

// A request line kept for the merged file, with its place in the whole schedule.
struct Kept {
  std::uint64_t point = 0;
  std::uint64_t request = 0;
  std::uint64_t turn = 0;
  std::string_view text;
  std::string moved;  // the line with its times on the first shard's clock, when they moved
};

double median(std::vector<double> values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  if (values.size() % 2 == 1) return *mid;
  return (*mid + *std::max_element(values.begin(), mid)) / 2;
}

// Where each point's schedule began on a shard's own clock (start_ms counts from the shard's
// start): sent (start_ms), less how late (send_lag_ms), less when due (scheduled_ms); the
// median over the point's requests that carry all three, none for a point without one.
std::vector<std::optional<double>> schedule_origins(std::span<const Line> lines,
                                                    std::size_t points) {
  std::vector<std::vector<double>> seen(points);
  for (const Line& line : lines) {
    const std::uint64_t k = line.value.value("point", std::uint64_t{0});
    const auto start = jsonval::num(line.value, "start_ms");
    const auto lag = jsonval::num(line.value, "send_lag_ms");
    const auto due = jsonval::num(line.value, "scheduled_ms");
    if (k < points && start && lag && due) seen[k].push_back(*start - *lag - *due);
  }
  std::vector<std::optional<double>> out(points);
  for (std::size_t k = 0; k < points; ++k) {
    if (!seen[k].empty()) out[k] = median(std::move(seen[k]));
  }
  return out;
}

// What to add to each shard's start_ms and end_ms to count them from the first shard's start:
// the shards' points share their schedules' origins. 0 for a shard that places none of its
// points' origins where the first shard places it too.
std::vector<double> clock_shifts(const std::vector<std::vector<Line>>& lines,
                                 std::size_t points) {
  std::vector<double> shifts(lines.size(), 0.0);
  if (lines.empty()) return shifts;
  const auto first = schedule_origins(lines.front(), points);
  for (std::size_t s = 1; s < lines.size(); ++s) {
    const auto own = schedule_origins(lines[s], points);
    std::vector<double> gaps;
    for (std::size_t k = 0; k < points; ++k) {
      if (first[k] && own[k]) gaps.push_back(*first[k] - *own[k]);
    }
    if (!gaps.empty()) shifts[s] = median(std::move(gaps));
  }
  return shifts;
}

// The line with start_ms and end_ms moved by `shift`, as the client writes them.
std::string moved_line(Json line, double shift) {
  for (const char* key : {"start_ms", "end_ms"}) {
    if (const auto t = jsonval::num(line, key)) line[key] = saved_run::saved_num(*t + shift);
  }
  return jsonval::dump_shortest(line);
}

// Reads every shard's requests into the points' views, their times on the first shard's
// clock (`shifts`: what was added to each shard's); a request saved twice is refused.
Expected<std::vector<Kept>> gather(const std::vector<Shard>& shards,
                                   std::vector<std::vector<ShardPoint>>& views,
                                   std::vector<double>& shifts) {
  std::vector<std::vector<Line>> lines;
  for (const Shard& shard : shards) {
    lines.push_back(lines_of(shard.texts->requests));
    for (const Line& line : lines.back()) {
      if (auto wrong = misfit(line.value, kRequestMembers, "line " + std::to_string(line.number))) {
        return refuse(file_of(*shard.texts, saved_run::kRequestsFile) + ": " + *wrong);
      }
    }
  }
  shifts = clock_shifts(lines, views.size());
  std::vector<Kept> kept;
  for (std::size_t s = 0; s < shards.size(); ++s) {
    for (const Line& line : lines[s]) {
      const std::uint64_t k = line.value.value("point", std::uint64_t{0});
      if (k >= views.size()) continue;
      ShardPoint& view = views[k][s];
      if (auto sample = saved_run::read_request_record(line.value, &view.reads_known)) {
        view.samples.push_back(std::move(*sample));
        kept.push_back({k, line.value.value("request", std::uint64_t{0}),
                        line.value.value("turn", std::uint64_t{0}), line.text,
                        shifts[s] != 0.0 ? moved_line(line.value, shifts[s]) : std::string()});
      }
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& x, const Kept& y) {
    return std::tie(x.point, x.request, x.turn) < std::tie(y.point, y.request, y.turn);
  });
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const Kept& a = kept[i - 1];
    const Kept& b = kept[i];
    if (a.point == b.point && a.request == b.request && a.turn == b.turn) {
      return refuse("request " + std::to_string(b.request) + " of point " +
                    std::to_string(b.point) + " was saved twice: the shards overlap");
    }
  }
  return kept;
}

// The requests a point line counts: completed and failed. None when the line does not say;
// a count that is no whole number is refused.
Expected<std::optional<std::uint64_t>> counted_requests(const Json& line) {
  const Json& summary = member(line, "summary");
  const Json& completed = member(summary, "completed");
  if (completed.is_null()) return std::optional<std::uint64_t>();
  const auto whole = [](const Json& v) {
    return whole_number(v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt,
                        0xFFFFFFFFu);
  };
  std::optional<std::uint64_t> total = whole(completed);
  const Json& failures = member(summary, "failure_counts");
  if (failures.is_object()) {
    for (const Json& count : failures) {
      const std::optional<std::uint64_t> n = whole(count);
      if (!total || !n) {
        total.reset();
        break;
      }
      *total += *n;
    }
  }
  if (!total) return BenchError::usage("\"completed\" or \"failure_counts\" is no count");
  return total;
}

// Each shard's requests file against its point lines: a file cut short (or grown) is refused by
// name, so that missing requests are never taken for requests that were not sent.
Status check_counts(const std::vector<Shard>& shards,
                    const std::vector<std::vector<ShardPoint>>& views) {
  for (std::size_t k = 0; k < views.size(); ++k) {
    for (std::size_t s = 0; s < shards.size(); ++s) {
      const ShardPoint& view = views[k][s];
      const std::string file = file_of(*shards[s].texts, saved_run::kRequestsFile);
      Expected<std::optional<std::uint64_t>> counted = counted_requests(*view.line);
      if (!counted) {
        return refuse(file_of(*shards[s].texts, saved_run::kRunFile) + ": point " +
                      std::to_string(k) + ": " + counted.error().payload());
      }
      if (!*counted || **counted == view.samples.size()) continue;
      return refuse(file + " holds " + std::to_string(view.samples.size()) +
                    " requests of point " + std::to_string(k) + " where its point line counts " +
                    std::to_string(**counted) +
                    " (completed and failed): the file was cut short or edited");
    }
  }
  return ok_status();
}

// The shards' engine metrics as one file: each URL's lines from the first shard (by index)
// that read it, their times moved by that shard's shift, in time order.
std::string merged_engine_metrics(const std::vector<Shard>& shards,
                                  const std::vector<double>& shifts) {
  struct Read {
    double t_ms = 0;
    std::string text;
  };
  std::vector<Read> reads;
  std::vector<std::string> taken;  // URLs of earlier shards
  for (std::size_t s = 0; s < shards.size(); ++s) {
    std::vector<std::string> own;
    for (Line& line : lines_of(shards[s].texts->engine_metrics)) {
      const Json& url = member(line.value, "url");
      const std::optional<double> t = jsonval::num(line.value, "t_ms");
      if (!url.is_string() || !t) continue;
      const std::string& name = url.get_ref<const std::string&>();
      if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
      if (std::find(own.begin(), own.end(), name) == own.end()) own.push_back(name);
      const double moved = *t + shifts[s];
      if (shifts[s] != 0.0) line.value["t_ms"] = saved_run::saved_num(moved);
      reads.push_back({moved, jsonval::dump_shortest(line.value)});
    }
    taken.insert(taken.end(), own.begin(), own.end());
  }
  std::stable_sort(reads.begin(), reads.end(),
                   [](const Read& a, const Read& b) { return a.t_ms < b.t_ms; });
  std::string text;
  for (const Read& r : reads) text += r.text + "\n";
  return text;
}

// Each shard's view of each point, requests still to come.
std::vector<std::vector<ShardPoint>> point_views(const std::vector<Shard>& shards) {
  std::vector<std::vector<ShardPoint>> views(shards.front().points.size(),
                                             std::vector<ShardPoint>(shards.size()));
  for (std::size_t s = 0; s < shards.size(); ++s) {
    const Shard& shard = shards[s];
    const Json& result = shard.lines[shard.result].value;
    const Json* entries = &member(member(member(result, "metrics"), "rate"), "points");
    const Json& meta_points = shard.meta.value("points", Json::array());
    std::size_t entry = 0;
    for (std::size_t k = 0; k < shard.points.size(); ++k) {
      ShardPoint& v = views[k][s];
      v.line = &shard.lines[shard.points[k]].value;
      // The result line lists only the points that completed requests.
      const bool listed = jsonval::num(member(*v.line, "summary"), "completed").value_or(0) > 0;
      if (listed && entries && entries->is_array() && entry < entries->size()) {
        v.entry = &(*entries)[entry++];
      }
      if (k < meta_points.size()) v.client_busy = jsonval::num(meta_points[k], "client_busy");
    }
  }
  return views;
}

std::vector<ClockReading> readings_of(const std::vector<Shard>& shards) {
  std::vector<ClockReading> out;
  for (const Shard& s : shards) {
    out.push_back({s.texts->name, s.shard.value("boot_id", ""),
                   s.shard.value("wall_at_start_unix_ns", std::int64_t{0}),
                   s.shard.value("monotonic_at_start_ns", std::int64_t{0})});
  }
  return out;
}

}  // namespace

namespace {

// Result columns that do not come from the points: kept as the first shard wrote them.
constexpr const char* kKeptColumns[] = {"kv_capacity",     "vram_peak_gb",       "cv_primary",
                                        "avg_power_w",     "max_power_w",        "pruned_rung",
                                        "pruned_bar_value", "pruned_bar_metric",
                                        "incumbent_benchmark_id"};

// The first shard's result line with the merged points' figures.
Json merged_result(const Json& first, std::span<const MergedPoint> points) {
  Json result = first;
  ladder::V4Measures measures;
  measures.objective = suite::v2::Objective::Rate;
  for (const MergedPoint& p : points) {
    if (jsonval::num(p.point.stats, "completed").value_or(0) > 0) {
      measures.rate_points.push_back(p.point);
    }
  }
  Json& metrics = result["metrics"];
  if (metrics.is_object() && metrics.contains("rate")) {
    Json listed = Json::array();
    for (const auto& p : measures.rate_points) listed.push_back(reduce::ladder_point_json(p));
    metrics["rate"]["points"] = std::move(listed);
    if (metrics.value("failed_points", Json::array()).empty()) {
      metrics["solidity"] =
          reduce::solidity_json(ladder::compute_solidity(measures.rate_points, {}));
    }
  }
  const std::optional<double> vram = jsonval::num(member(first, "columns"), "vram_peak_gb");
  const Json columns =
      reduce::columns_json(ladder::summarize_ladder({}, measures, vram), std::nullopt);
  for (const auto& [key, value] : columns.items()) {
    const bool kept = std::any_of(std::begin(kKeptColumns), std::end(kKeptColumns),
                                  [&](const char* k) { return key == k; });
    if (!kept || !result["columns"].contains(key)) result["columns"][key] = value;
  }
  return result;
}

// The first shard's run-meta.json describing the merged run and the shards it came from.
Json merged_meta(const std::vector<Shard>& shards, std::span<const MergedPoint> points) {
  Json meta = shards.front().meta;
  Json listed = Json::array();
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Json& line = points[k].line;
    listed.push_back(Json{{"burst_share", saved_run::saved_num(points[k].burst_share)},
                          {"client_busy", saved_run::saved_num(points[k].client_busy)},
                          {"concurrency", points[k].point.concurrency},
                          {"phase", line.value("phase", "rate")},
                          {"point", k}});
  }
  meta["points"] = std::move(listed);
  Json clients = Json::array();
  for (const Shard& s : shards) {
    Json entry = s.shard;
    entry["folder"] = s.texts->name;
    entry["started_at"] = s.meta.value("started_at", "");
    clients.push_back(std::move(entry));
    meta["started_at"] = std::min(meta.value("started_at", ""), s.meta.value("started_at", ""));
  }
  const Json& first = shards.front().shard;
  meta.erase("shard");
  meta["merged_shards"] = Json{{"count", member(first, "count")},
                               {"epoch_unix_ns", member(first, "epoch_unix_ns")},
                               {"job_sha256", member(first, "job_sha256")},
                               {"shards", std::move(clients)},
                               {"start_at", member(first, "start_at")}};
  return meta;
}

// run.jsonl: the first shard's lines, its point lines and result line replaced.
std::string merged_run_text(const Shard& first, std::span<const MergedPoint> points) {
  std::string text;
  std::size_t next_point = 0;
  for (std::size_t i = 0; i < first.lines.size(); ++i) {
    if (next_point < first.points.size() && first.points[next_point] == i) {
      text += jsonval::dump_compact(points[next_point++].line);
    } else if (i == first.result) {
      text += jsonval::dump_compact(merged_result(first.lines[i].value, points));
    } else {
      text += first.lines[i].text;
    }
    text.push_back('\n');
  }
  return text;
}

}  // namespace

Expected<Merged> merge_shards(std::span<const ShardTexts> texts) {
  if (texts.empty()) return refuse("no shard folders given");
  std::vector<Shard> shards;
  for (const ShardTexts& t : texts) {
    Expected<Shard> s = read_shard(t);
    if (!s) return s.take_error();
    shards.push_back(std::move(s).value());
  }
  for (std::size_t i = 1; i < shards.size(); ++i) {
    if (Status s = check_alike(shards.front(), shards[i]); !s) return s.take_error();
  }
  if (Status s = check_indexes(shards); !s) return s.take_error();

  std::vector<std::vector<ShardPoint>> views = point_views(shards);
  std::vector<double> shifts;
  Expected<std::vector<Kept>> kept = gather(shards, views, shifts);
  if (!kept) return kept.take_error();
  if (Status s = check_counts(shards, views); !s) return s.take_error();
  Merged out;
  bool dropped = false;
  std::vector<MergedPoint> points;
  for (const auto& view : views) points.push_back(merge_point(view, dropped));
  out.run = merged_run_text(shards.front(), points);
  out.meta = jsonval::dump_shortest(merged_meta(shards, points)) + "\n";
  for (const Kept& k : *kept) {
    out.requests += k.moved.empty() ? k.text : std::string_view(k.moved);
    out.requests.push_back('\n');
  }
  out.engine_metrics = merged_engine_metrics(shards, shifts);
  out.notes = clock_notes(readings_of(shards));
  if (dropped) {
    out.notes.push_back(
        "the shards' input_tokens and turns figures are left out of the merged points: the "
        "saved requests do not keep them");
  }
  return out;
}

std::vector<std::string> clock_notes(std::span<const ClockReading> readings) {
  std::vector<std::string> notes;
  bool other_hosts = false;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    for (std::size_t j = i + 1; j < readings.size(); ++j) {
      const ClockReading& a = readings[i];
      const ClockReading& b = readings[j];
      if (a.boot_id.empty() || a.boot_id != b.boot_id) {
        other_hosts = true;
        continue;
      }
      // Readings from a file may be anywhere in the 64-bit range: their gaps are taken in a
      // wider type, where no difference of two of them overflows.
      const long double off = (static_cast<long double>(b.wall_ns) - a.wall_ns) -
                              (static_cast<long double>(b.monotonic_ns) - a.monotonic_ns);
      if (std::fabs(off) <= kClockTolerance.count()) continue;
      char text[256];
      std::snprintf(text, sizeof text,
                    "the wall clocks of %s and %s disagree by %.3f ms beyond their start gap: "
                    "their schedules did not line up",
                    a.name.c_str(), b.name.c_str(), static_cast<double>(off / 1e6));
      notes.emplace_back(text);
    }
  }
  if (other_hosts) {
    notes.emplace_back(
        "some shards ran on different hosts: their clocks cannot be compared from their "
        "readings; the schedules line up only as well as the hosts' clocks agree (NTP or PTP)");
  }
  return notes;
}

}  // namespace tavrin::merge
