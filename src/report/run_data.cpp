/*
 * Turns the saved texts of one run into a RunRecord. read_run walks the JSON lines first, making a
 * point of each point line and taking columns and full statistics from the result line. The meta
 * file then overrides names and adds client figures, and the saved requests fill the latencies
 * still lacking. The order matters: later sources find points by index or by sequence, so the
 * points must exist first, and a point's figures_from tells whether a fuller source has already
 * filled it. Without columns from a result line, they are worked out from the points.
 */
#include "report/run_data.h"

#include <filesystem>
#include <limits>

#include "saved_run/saved_run.h"
#include "suite/v2/suite.h"

namespace tavrin::report {

namespace {

using jsonval::Json;
using jsonval::num;
using figures::Figure;

// The figures a point line's digest of the statistics carries.
constexpr Figure kDigestFigures[] = {Figure::OutputTps, Figure::GoodputRps, Figure::TtftP50,
                                     Figure::TpotP99,   Figure::AvgPower,   Figure::PromptTps,
                                     Figure::PromptOutputTps};
// The figures of an open-loop point's statistics that are objects of spreads.
constexpr Figure kScheduleFigures[] = {Figure::SendLagP50, Figure::SendLagP99,
                                       Figure::TtftSchedP50, Figure::TtftSchedP99};
// The latencies a full statistics object adds to the digest.
constexpr Figure kFullFigures[] = {Figure::TtftP50, Figure::TtftP99,    Figure::ItlP50,
                                   Figure::ItlP99,  Figure::TpotP99,    Figure::E2eP50,
                                   Figure::RequestRps, Figure::PromptTps, Figure::PromptOutputTps};
// The figures of replies with reasoning or tool calls.
constexpr Figure kAnswerFigures[] = {Figure::TtfaP50, Figure::TtfaP99,
                                     Figure::ReasoningTokensMean};

// A ladder, bisection or rate point that completed a request: one the columns are built from.
bool is_measured(const PointRecord& p) {
  // An absent `completed` counts as nothing completed.
  return p.phase != "repeat" && p.completed && *p.completed > 0;
}

// None when the value is not an object, the key is absent or its value is not a string; numbers
// are not converted. A text that failed to parse is not an object either, so read_run can ask for
// its "event" without a check of its own.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer goes into `object` and is valid only while that lives unchanged. A member that is
// JSON null gives a non-null pointer, which is why callers test the type as well.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A count written as a non-negative JSON integer; none otherwise.
std::optional<std::uint64_t> count_at(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_number_integer()) return std::nullopt;
  // Tested before the signed read, since a count above the int64 maximum would come out wrong
  // there. A signed value is taken when it is not negative; 3.0 is not an integer and gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Missing or unusable counts become 0, and larger ones stop at the maximum instead of wrapping:
// 4294967296 gives 4294967295, where a plain cast would give 0.
std::uint32_t u32_at(const Json& object, std::string_view key) {
  const auto v = count_at(&object, key).value_or(0);
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

std::uint64_t failure_total(const Json* counts) {
  if (counts == nullptr || !counts->is_object()) return 0;
  std::uint64_t total = 0;
  // An entry that is not a non-negative integer adds nothing: counts of 2, 1 and -1 total 3.
  for (const auto& [reason, value] : counts->items()) total += count_at(counts, reason).value_or(0);
  return total;
}

// The presence of the TtfaP99 key decides whether the statistics have answer figures at all.
// Without it the point is left as it was, so figures taken from an earlier source survive.
void read_answer_figures(PointRecord& p, const Json& stats) {
  if (!stats.is_object() || !stats.contains(figures::info(Figure::TtfaP99).summary)) return;
  p.answer_figures = true;
  for (Figure f : kAnswerFigures) p.values[f] = figures::read(stats, f);
}

// Builds a point from its line alone. The statistics here are a digest; join_ladder or
// fill_from_requests may later replace them with full ones. A missing summary leaves the figures
// read from it empty and the failures at 0.
PointRecord from_point_line(const Json& line, std::uint32_t index) {
  const Json* summary = member(line, "summary");
  PointRecord p;
  p.index = index;
  p.phase = text_at(line, "phase").value_or("");
  p.concurrency = u32_at(line, "concurrency");
  p.num_prompts = u32_at(line, "num_prompts");
  p.completed = num(summary, "completed");
  p.failed = failure_total(summary ? member(*summary, "failure_counts") : nullptr);
  for (Figure f : kDigestFigures) p.values[f] = figures::read(summary, f);
  // The point line itself says its rates, beside its statistics.
  p.values[Figure::OfferedRps] = figures::read(line, Figure::OfferedRps);
  // The schedule's figures are read for open-loop points that have a summary; other points keep
  // the defaults.
  if (p.open_loop() && summary != nullptr) {
    p.values[Figure::AchievedRps] = figures::read(line, Figure::AchievedRps);
    p.scheduled_rps = num(&line, "scheduled_rps");
    p.spread_rps = num(&line, "schedule_spread_rps");
    p.waited = num(summary, "waited");
    if (const Json* host = member(*summary, "host"); host && host->is_object()) p.host = *host;
    for (Figure f : kScheduleFigures) p.values[f] = figures::read(summary, f);
    const Json* behind = member(*summary, "client_behind");
    // Only a JSON true counts; a missing or differently typed member means not behind.
    p.client_behind = behind != nullptr && behind->is_boolean() && behind->get<bool>();
  }
  if (summary && summary->is_object()) {
    read_answer_figures(p, *summary);
    p.stats = *summary;
    const Json* input = member(*summary, "input_tokens");
    if (input != nullptr && input->is_object()) p.input_tokens = *input;
    const Json* turns = member(*summary, "turns");
    // An empty list is treated like a missing one, so `turns` is set only when there is something
    // in it.
    if (turns != nullptr && turns->is_array() && !turns->empty()) p.turns = *turns;
    p.prefix_cache_hit_rate = num(summary, "prefix_cache_hit_rate");
  }
  return p;
}

// Overwrites the field only with a known value, so a fuller source that lacks one figure does not
// erase what the point line gave.
void keep(std::optional<double>& field, std::optional<double> value) {
  if (value) field = value;
}


// The latencies of a full statistics object, and where it came from.
void fill_from_stats(PointRecord& p, const Json& stats, FigureSource from) {
  // The statistics object is replaced whole, while the single figures below go through keep. A
  // figure can therefore still hold the point line's value when `stats` lacks it.
  p.stats = stats;
  p.figures_from = from;
  for (Figure f : kFullFigures) keep(p.values[f], figures::read(stats, f));
  keep(p.duration_s, num(stats, "duration_s"));
  read_answer_figures(p, stats);
}

// The full statistics of a measured point, from one entry of the metrics blob's ladder.
void fill_from_ladder_entry(PointRecord& p, const Json& entry) {
  const Json* stats = member(entry, "result");
  const Json* power = member(entry, "power");
  // Without a "result" object the point stays marked as coming from the point lines, which lets
  // fill_from_requests supply its latencies later. Power is taken either way.
  if (stats && stats->is_object()) fill_from_stats(p, *stats, FigureSource::ResultLine);
  keep(p.values[Figure::AvgPower], num(power, "avg_w"));
  keep(p.values[Figure::MaxPower], num(power, "max_w"));
}

// The blob's ladder lists the ladder and bisection points that completed a request, in
// measurement order; each is joined to the next point line with the same concurrency and
// planned requests, skipping repeats and points that completed nothing.
// A rate run's blob lists its rate points the same way, under "rate"."points".
void join_ladder(std::vector<PointRecord>& points, const Json* ladder, bool open_loop = false) {
  if (ladder == nullptr || !ladder->is_array()) return;
  // Where the next search starts, so two points with equal concurrency and requests are joined in
  // order and not both to the first. Take entries (4, 100) and (8, 200) and points (4, 100), (8,
  // 200) with nothing completed, and (8, 200) measured: the first entry takes point 0 and sets
  // `next` to 1, the second passes over point 1 and takes point 2.
  std::size_t next = 0;
  for (const Json& entry : *ladder) {
    const std::uint32_t c = u32_at(entry, "concurrency");
    const std::uint32_t n = u32_at(entry, "num_prompts");
    for (std::size_t j = next; j < points.size(); ++j) {
      const PointRecord& p = points[j];
      if (!is_measured(p) || p.open_loop() != open_loop || p.concurrency != c ||
          p.num_prompts != n) {
        continue;
      }
      fill_from_ladder_entry(points[j], entry);
      // Moves only on a match, so an entry that finds no point does not keep later entries from
      // finding theirs.
      next = j + 1;
      break;
    }
  }
}

// Reads the run's outcome and joins the full statistics to the points. Columns are kept only when
// they are an object, since read_run takes a non-null `columns` to mean that the result line gave
// them.
void read_result_line(RunRecord& run, const Json& line) {
  run.status = text_at(line, "status");
  run.bench_version = text_at(line, "bench_version");
  if (const Json* columns = member(line, "columns"); columns && columns->is_object()) {
    run.columns = *columns;
  }
  const Json* metrics = member(line, "metrics");
  if (metrics == nullptr || !metrics->is_object()) return;
  run.profile = text_at(*metrics, "profile");
  run.objective = text_at(*metrics, "objective");
  run.stop_reason = text_at(*metrics, "truncated");
  run.disqualified_reason = text_at(*metrics, "disqualified_reason");
  const Json* quality = member(*metrics, "env_quality");
  const Json* warnings = quality != nullptr ? member(*quality, "warnings") : nullptr;
  if (warnings != nullptr && warnings->is_array()) {
    for (const Json& w : *warnings) {
      if (w.is_string()) run.env_warnings.push_back(w.get<std::string>());
    }
  }
  // Joins to the points read so far, so the point lines must come before the result line.
  join_ladder(run.points, member(*metrics, "ladder"));
  if (const Json* rate = member(*metrics, "rate"))
    join_ladder(run.points, member(*rate, "points"), true);
}

// Identity and client load from the meta file; it names the run better than the lines do.
void read_meta(RunRecord& run, const Json& meta) {
  // Replaces the field when the meta file has the text and otherwise leaves what the lines gave.
  auto prefer = [&](std::optional<std::string>& field, std::string_view key) {
    if (auto v = text_at(meta, key)) field = std::move(v);
  };
  prefer(run.model, "model");
  prefer(run.profile, "profile");
  prefer(run.objective, "objective");
  prefer(run.started_at, "started_at");
  // The other way round from the names above: the status from the result line wins, and the meta
  // file's serves only when there is none.
  if (!run.status) prefer(run.status, "status");
  if (const Json* shard = member(meta, "shard"); shard && shard->is_object()) {
    run.clients = "shard " + std::to_string(count_at(shard, "index").value_or(0)) + " of " +
                  std::to_string(count_at(shard, "count").value_or(0));
  } else if (const Json* merged = member(meta, "merged_shards"); merged && merged->is_object()) {
    run.clients = std::to_string(count_at(merged, "count").value_or(0)) + " clients merged";
  }
  if (const Json* u = member(meta, "unfinished_point"); u != nullptr && u->is_object()) {
    run.unfinished = "point " + text_at(*u, "phase").value_or("?") + " at concurrency " +
                     std::to_string(count_at(u, "concurrency").value_or(0)) + ": " +
                     saved_run::unfinished_text(count_at(u, "completed").value_or(0),
                                                count_at(u, "planned").value_or(0));
  }
  const Json* points = member(meta, "points");
  if (points == nullptr || !points->is_array()) return;
  for (const Json& entry : *points) {
    const auto index = count_at(&entry, "point");
    // "point" is a zero-based index into run.points. An entry without one, or with one past the
    // last point, is skipped: with 3 points, index 3 is ignored.
    if (!index || *index >= run.points.size()) continue;
    run.points[*index].client_busy = num(entry, "client_busy");
    run.points[*index].burst_share = num(entry, "burst_share");
  }
}

// Latencies and burst shares the result line did not give, from the saved requests.
bool fill_from_requests(RunRecord& run, const RequestsByPoint& requests) {
  const auto saved = requests.stats(run.points);
  bool used = false;
  for (std::size_t i = 0; i < run.points.size(); ++i) {
    PointRecord& p = run.points[i];
    if (!saved[i]) continue;
    // A burst share from the meta file is kept, which needs read_meta to have run before this.
    if (!p.burst_share) p.burst_share = saved[i]->burst_share;
    // A point already filled from the result line keeps those latencies; only the burst share
    // above may be added to it.
    if (p.figures_from != FigureSource::PointLines) continue;
    fill_from_stats(p, saved[i]->stats, FigureSource::SavedRequests);
    // Set for filled latencies, not for a burst share alone, because read_run names the run's
    // source of figures by this result.
    used = true;
  }
  return used;
}

// The headline columns of a run without a result line, from its ladder and bisection points.
void columns_from_points(RunRecord& run) {
  std::vector<ladder::LadderPoint> measured;
  bool good_known = false;
  for (const PointRecord& p : run.points) {
    // Rate points are left out because these columns are built from the closed-loop ladder.
    if (!is_measured(p) || p.open_loop()) continue;
    ladder::LadderPoint point;
    // An empty object stands in for missing statistics, so the lookup of "good" below works on
    // every point.
    point.stats = p.stats.is_object() ? p.stats : Json::object();
    point.concurrency = p.concurrency;
    point.num_prompts = p.num_prompts;
    point.bisection = p.phase == "bisection";
    point.avg_power_w = p.values[Figure::AvgPower];
    // One point with the count of good requests is enough to keep the goodput columns.
    good_known = good_known || point.stats.contains("good");
    measured.push_back(std::move(point));
  }
  // With nothing measured, `columns` stays null instead of holding columns made from no points.
  if (measured.empty()) return;
  run.columns = saved_run::columns_from_points(measured);
  // Without the good requests' count no point can be judged for goodput: unknown, not 0.
  if (!good_known) run.columns["goodput_rps"] = run.columns["goodput_concurrency"] = nullptr;
}

BenchError bad_line(const std::string& source, std::size_t line_number) {
  return BenchError::usage(source + ": line " + std::to_string(line_number) +
                           " is not a benchmark output line (a JSON object with an \"event\")");
}

// Strips the '\r' of Windows line ends as well as blanks, so a line holding nothing else becomes
// empty and read_run skips it.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

// Runs saved under the standard file name would all be called the same, so the folder's name is
// used for those: kRunFile in runs/a1 gives "a1". With no folder in the path, or with "." or "..",
// the file's own name is used.
std::string RunRecord::file_name() const {
  const std::filesystem::path path(source);
  const std::filesystem::path parent = path.parent_path().filename();
  if (path.filename() == saved_run::kRunFile && !parent.empty() && parent != "." &&
      parent != "..") {
    return parent.string();
  }
  return path.filename().string();
}

// Joins the parts that are known with middle dots, starting with the model or, without one, the
// file name.
std::string RunRecord::label() const {
  std::string text = model.value_or(file_name());
  for (const auto* part : {&profile, &objective}) {
    if (*part) text += " \u00b7 " + **part;
  }
  if (started_at) {
    std::string when = *started_at;
    // Shortens a time of the form YYYY-MM-DDTHH:MM:SSZ, 20 characters, to YYYY-MM-DD HH:MM UTC. A
    // text of another shape is shown as it stands.
    if (when.size() == 20 && when[10] == 'T' && when.back() == 'Z') {
      when = when.substr(0, 10) + " " + when.substr(11, 5) + " UTC";
    }
    text += " \u00b7 " + when;
  }
  if (clients) text += " \u00b7 " + *clients;
  return text;
}

// The first measured point at concurrency 1, or null. The pointer goes into `points`, so it must
// not be kept across a change to that vector.
const PointRecord* RunRecord::first_c1() const {
  for (const PointRecord& p : points) {
    if (p.concurrency == 1 && is_measured(p)) return &p;
  }
  return nullptr;
}

Expected<RunRecord> read_run(const RunTexts& texts, std::string source) {
  std::string_view lines = texts.lines;
  RunRecord run;
  run.source = std::move(source);
  std::uint32_t point_index = 0;
  std::size_t line_number = 0;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const bool last_unterminated = end == std::string_view::npos;
    const std::string_view line = trim_line(lines.substr(0, end));
    // Takes the line and its newline off the front. The last line may have no newline, and then
    // everything left is taken, which ends the loop.
    lines.remove_prefix(last_unterminated ? lines.size() : end + 1);
    // Counted before blank lines are skipped, so the number in an error matches the line in the
    // file.
    ++line_number;
    if (line.empty()) continue;
    // Parsing without exceptions: bad text gives a discarded value, which has no "event" and is
    // dealt with below.
    const Json parsed = Json::parse(line, nullptr, false);
    const auto event = text_at(parsed, "event");
    if (!event) {
      // A last line without a newline that does not parse is taken as cut off while being written,
      // and the run is read up to it. A broken line that ends in a newline, or valid JSON without
      // an "event", is an error wherever it stands.
      if (last_unterminated && parsed.is_discarded()) break;
      return bad_line(run.source, line_number);
    }
    if (*event == "point") {
      // The index equals the point's position in run.points, which the meta file's "point" entries
      // count on. Lines with other events are passed over.
      run.points.push_back(from_point_line(parsed, point_index++));
    } else if (*event == "result") {
      read_result_line(run, parsed);
    }
  }
  if (texts.meta) {
    const Json parsed = Json::parse(*texts.meta, nullptr, false);
    if (!parsed.is_object()) {
      return BenchError::usage(run.source + ": the run-meta.json beside it is not a JSON object");
    }
    read_meta(run, parsed);
  }
  bool from_requests = false;
  if (texts.requests) {
    // Sized by the number of points, so it has to be made after the last line is read.
    RequestsByPoint requests(run.points.size());
    for_each_object_line(*texts.requests, [&](const Json& line) { requests.add(line); });
    // Comes after read_meta and the result line, both of which take precedence over the saved
    // requests.
    from_requests = fill_from_requests(run, requests);
    requests.fill_over_time(run);
  }
  if (texts.engine_metrics) run.engine_metrics = read_engine_metrics(*texts.engine_metrics);
  // Non-null only when the result line gave columns; a run that stopped before that line has its
  // columns worked out from the points.
  if (!run.columns.is_null()) {
    run.figures_from = FigureSource::ResultLine;
  } else {
    run.figures_from = from_requests ? FigureSource::SavedRequests : FigureSource::PointLines;
    columns_from_points(run);
  }
  return run;
}

std::optional<bool> PointRecord::slo_met() const {
  // The run's own verdict: a point that lost more than the SLO allows misses it, whatever its
  // completed requests show.
  const auto lost = static_cast<double>(failed);
  // Lost requests count in the total too: 90 completed and 10 failed are judged as 10 lost of 100.
  // An open-loop point is held to the first-token latency measured from the schedule, so time
  // spent waiting to be sent counts against it.
  return suite::v2::slo_holds(lost, completed.value_or(0) + lost,
                              values[open_loop() ? Figure::TtftSchedP99 : Figure::TtftP99],
                              values[Figure::TpotP99]);
}

}  // namespace tavrin::report
