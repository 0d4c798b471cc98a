// What the report reads from one saved run: who ran what, and every measured point.
// Pure: texts in, records out; the files are read by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "figures/figures.h"
#include "jsonval/jsonval.h"
#include "saved_run/format.h"
#include "stream/sample.h"
#include "timeline/timeline.h"

namespace tavrin::report {

using saved_run::kBurstsText;
using saved_run::kNearSaturationText;

// Where a run's figures came from, best first: the result line (and its metrics blob), the
// requests saved beside the run file (requests.jsonl), or the point lines alone.
enum class FigureSource { ResultLine, SavedRequests, PointLines };

// One point line of the run. The point line itself carries only a digest of the statistics;
// the full statistics of the same point come from the metrics blob's ladder when the run
// reached its result line, else from its saved requests. Absent = not recorded.
struct PointRecord {
  std::uint32_t index = 0;  // 0-based position among the run's point lines
  std::string phase;        // "ladder", "bisection", "repeat" or "rate"
  std::uint32_t concurrency = 0;
  std::uint32_t num_prompts = 0;
  std::optional<double> completed;    // requests that completed
  std::uint64_t failed = 0;           // requests that failed, all reasons
  std::optional<double> duration_s;   // the point's measured duration
  std::optional<double> client_busy;  // 0..1, from the run's meta file
  // The point's figures (figures.h): the digest of its point line, the fuller statistics when
  // known (see `figures_from`), its board power, and on an open-loop point (a point line with
  // "offered_rps") its rates and schedule latencies.
  figures::Values values;
  // Open-loop points only: rates per second.
  std::optional<double> scheduled_rps;  // the drawn schedule's own rate
  std::optional<double> spread_rps;     // that rate's own spread, from the process and n
  std::optional<double> waited;         // requests that waited for a free slot
  bool client_behind = false;  // send lag p99 above 1 ms with no request waiting for a slot
  jsonval::Json host;  // the point's "host" (load average, processors, client CPU); null: none
  std::optional<double> burst_share;  // 0..1, meta file, else the saved requests
  // A workload of the user's own, as its point line says: "input_tokens" (the asked prompt
  // lengths against the engine's counts) and "turns" (its chats by turn index); null when absent.
  jsonval::Json input_tokens;
  jsonval::Json turns;
  // Replies with reasoning or tool calls: `answer_figures` says the point carries their figures
  // (time to first answer, reasoning tokens per request; the values may still be none).
  bool answer_figures = false;
  // Over time, from the saved requests' "start_ms" and "end_ms" (runs saved without them have
  // none): the point's seconds, its steady window, and the same figures over its whole span and
  // over that window (computed alike from the requests, so that the two compare).
  std::vector<timeline::Second> seconds;
  std::optional<timeline::Window> steady_window;
  std::optional<timeline::Figures> whole, steady;
  jsonval::Json stats;                // the fullest statistics object known for the point
  // Where `stats` came from: the point line holds only a digest; the other two every latency.
  FigureSource figures_from = FigureSource::PointLines;

  // The figure's value; none when absent.
  std::optional<double> figure(figures::Figure f) const { return values[f]; }
  bool open_loop() const { return values[figures::Figure::OfferedRps].has_value(); }
  bool closed_loop() const { return !open_loop(); }
  // The SLO verdict the run gave: missed when more of its requests failed than the SLO allows,
  // else from its p99 latencies (a rate point: time to first token from the schedule); none
  // when one of them is missing.
  std::optional<bool> slo_met() const;
  bool has_workload_figures() const { return !input_tokens.is_null() || !turns.is_null(); }
  bool near_saturation() const { return client_busy && *client_busy > saved_run::kNearSaturation; }
  // Its events arrived in bursts: its ITL figures describe the bursts.
  bool bursts() const { return saved_run::in_bursts(burst_share); }
  // The text that marks a point whose engine served its prompts, meant to share no beginning,
  // from its prefix cache ("62 % of prompt tokens from ..."); empty below the notice's share.
  std::string prefix_cache_text() const {
    if (!prefix_cache_hit_rate || *prefix_cache_hit_rate <= saved_run::kPrefixCacheNotice) return {};
    return std::to_string(static_cast<int>(*prefix_cache_hit_rate * 100.0 + 0.5)) + " % " +
           std::string(saved_run::kPrefixCacheText);
  }
  std::optional<double> prefix_cache_hit_rate;  // the point line's "prefix_cache_hit_rate"
};

struct RunRecord {
  std::string source;                        // the run file as the user named it
  std::optional<std::string> model;          // from the meta file only
  std::optional<std::string> profile;        // meta file, else the result line's metrics
  std::optional<std::string> objective;      // likewise
  std::optional<std::string> started_at;     // "YYYY-MM-DDTHH:MM:SSZ", meta file only
  // One client's share of a load sent by several ("shard 1 of 3"), or the merge of all their
  // shares ("3 clients merged"); meta file only.
  std::optional<std::string> clients;
  std::optional<std::string> status;         // the result line's status, else the meta file's
  std::optional<std::string> bench_version;  // the corpus identity of the result line
  jsonval::Json columns;  // the result columns, else those of the measured points; null: none
  // Where `columns` and the latencies came from.
  FigureSource figures_from = FigureSource::PointLines;
  std::vector<std::string> env_warnings;     // from the metrics blob
  std::optional<std::string> stop_reason;    // why the ladder stopped early
  std::optional<std::string> disqualified_reason;
  std::vector<PointRecord> points;  // in measurement order
  // The point in progress when the run stopped, in words ("point ladder at concurrency 8: in
  // progress: 296 of 600 completed; not judged"); its requests are in no point's figures.
  std::optional<std::string> unfinished;
  // The engine's own metrics over the run (engine-metrics.jsonl beside the run file), one entry
  // per read: the combined lines ("url": "*") when there are any, else those of its one URL.
  // Null when the run has none.
  jsonval::Json engine_metrics;

  // "MODEL · PROFILE · OBJECTIVE · START[ · CLIENTS]": the parts that are known; the run's name (from
  // the file name) stands in for an unknown model.
  std::string label() const;
  // The short name of the run file: its folder's name for "run.jsonl", else its file name.
  std::string file_name() const;
  // The concurrency-1 point the headline's single-stream figures describe, if any.
  const PointRecord* first_c1() const;
};

// The saved run's texts: its run file (JSON lines) and, when present beside it, its meta file
// and its requests file.
struct RunTexts {
  std::string_view lines;
  std::optional<std::string_view> meta;
  std::optional<std::string_view> requests;
  std::optional<std::string_view> engine_metrics;
};

// Reads a saved run. Blank lines are skipped; a last line cut short (no newline, not JSON) is
// ignored, as an interrupted writer may leave it, in the run file and the requests file alike.
// Points the result line does not describe fully take their latencies from the saved
// requests; a run without a result line takes its headline columns from its points.
// Failure: a Usage error naming `source` when a run file line is not a JSON object with an
// "event" text, or when the meta file is not a JSON object. Unreadable request lines are
// passed over.
Expected<RunRecord> read_run(const RunTexts& texts, std::string source);
inline Expected<RunRecord> read_run(std::string_view lines, std::optional<std::string_view> meta,
                                    std::string source) {
  return read_run(RunTexts{lines, meta, std::nullopt, std::nullopt}, std::move(source));
}

// The statistics of each point, by point index, from the lines of a requests file: the point
// statistics of its requests (generator::reduce_point, with `durations_s[i]` when known, else
// 1 s) and their burst share when every line of the point says its reads.
struct SavedPointStats {
  jsonval::Json stats;
  std::optional<double> burst_share;
};

// The lines of a requests file gathered by point, each line read once for every use of it (a
// run of tens of thousands of requests is read in the time a stopped run has to write its
// report): the samples behind each point's statistics, and its requests on the run's clock.
class RequestsByPoint {
 public:
  explicit RequestsByPoint(std::size_t points) : points_(points) {}
  // One line of the file; lines of no point of the run are passed over.
  void add(const jsonval::Json& line);
  // Each point's statistics from its requests (generator::reduce_point over the duration its
  // point line's throughput gives, else 1 s) and their burst share when every line of the point
  // says its reads; none for a point without requests.
  std::vector<std::optional<SavedPointStats>> stats(std::span<const PointRecord> points) const;
  // Gives each point its seconds, steady window and figures over time (lines without
  // "start_ms" are passed over).
  void fill_over_time(RunRecord& run) const;

 private:
  struct Point {
    std::vector<stream::RequestSample> samples;
    bool reads_known = true;  // every request says how many reads carried its content
    std::vector<timeline::TimedRequest> timed;
  };
  std::vector<Point> points_;
};

// The engine metrics of the run from the lines of its engine-metrics.jsonl: for each read kept,
// {"t_ms", "phase", "running", "waiting", "kv_usage", "preemptions_per_s"} (null when not
// read). Unreadable lines are passed over.
jsonval::Json read_engine_metrics(std::string_view lines);

// Calls `each` with every line of `lines` that is a JSON object.
void for_each_object_line(std::string_view lines, const std::function<void(const jsonval::Json&)>& each);

}  // namespace tavrin::report
