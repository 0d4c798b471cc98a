// A run saved to a folder the user named: the protocol lines as written (run.jsonl), one line per
// measured request (requests.jsonl) and a small description of the run (run-meta.json). Each
// file is complete at every moment a run can end: lines are flushed as written, and
// run-meta.json is replaced whole (written aside, then renamed) after every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "generator/point.h"
#include "stream/sample.h"
#include "jsonval/jsonval.h"
#include "ladder/ladder.h"
#include "saved_run/format.h"

namespace tavrin::saved_run {

// Where a request was measured: the point line's phase and concurrency, the point's index among
// the point lines of the run, the request's index within the point (its place in the point's
// list of requests, whatever the order they finished in) and its turn (0 for the first turn of
// a chat, or a request that is no chat). `unfinished`: the point was in progress when the run
// stopped, so it has no point line.
struct RequestPlace {
  std::string_view phase;
  std::uint32_t concurrency = 0;
  std::uint64_t point = 0;
  std::uint64_t request = 0;
  std::uint32_t turn = 0;
  bool unfinished = false;
  // The run's start instant: with it, the line carries "start_ms" and "end_ms" on the run's
  // clock (see OutputFolder::run_start).
  std::optional<std::chrono::steady_clock::time_point> run_start;
  // A conversation's request (see generator::SampleOrigin): its session (0: none), its tool
  // round, the pause before it and, on a user turn's final answer, the agent's turn time.
  std::uint64_t session = 0;
  std::uint32_t round = 0;
  std::optional<double> think_ms;
  std::optional<double> agent_turn_ms;
};

// One line of requests.jsonl: "concurrency", "content_reads", "e2el_ms", "failure_reason",
// "http_status", "itl_ms", "output_tokens", "phase", "point", "request", "turn", "stamp"
// ("kernel" or "read": the clock that stamped its events), "ttft_ms" (latencies in ms rounded
// to kSavedDecimals, absent values null); a request of an open-loop point adds "scheduled_ms"
// (its instant, from the point's first one), "send_lag_ms" and "queue_wait_ms"; a request of an
// unfinished point adds "unfinished_point": true. Lines are in completion order.
// A request of a conversation (a workload with sessions) adds "session" (16 hex digits),
// "round" (its tool round within the user turn, 0 for the user's message), "think_ms" (the
// pause before it; null for a conversation's first request) and, when the workload answers
// tool calls, "agent_turn_ms" on a user turn's final answer.
// With the run's start known, a line adds "start_ms" (when the request was sent) and "end_ms"
// (a completed request: start_ms + e2el_ms, its last event; a failed one: when the client took
// its failure), in ms since the run's start; null when the request never started.
// `value` rounded to kSavedDecimals, as a JSON number; null when absent or not finite.
jsonval::Json saved_num(std::optional<double> value);

jsonval::Json request_record(const RequestPlace& place, const stream::RequestSample& sample);
// One line of requests.jsonl read back as the sample it was written from (the figures the
// line keeps: latencies, gaps, tokens, failure, status, reads, the answer apart and the
// schedule's view); none when it cannot be read. `reads_known`, when given, is cleared when
// the line does not say how many reads carried its content.
std::optional<stream::RequestSample> read_request_record(const jsonval::Json& line,
                                                            bool* reads_known = nullptr);

// One measured point as run-meta.json lists it.
struct PointMeta {
  std::string phase;
  std::uint32_t concurrency = 0;
  std::uint64_t point = 0;
  // The busiest event loop's CPU time over the point's duration; none (null) for a point that
  // measured nothing or was too short to tell.
  std::optional<double> client_busy;
  std::optional<double> burst_share;  // see generator::burst_share; none without a gap
  bool bursts() const { return in_bursts(burst_share); }
};

// What run-meta.json says. `status` is "running" until the run ends, then "ok", "disqualified",
// "dominated", "failed" or "interrupted". No URL, no credential.
struct RunMeta {
  std::string model;
  std::optional<std::string> objective;
  std::string profile;
  std::string started_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string status = "running";
  std::vector<PointMeta> points;
  // The point in progress when the run stopped: its place, the requests it completed of those
  // it planned. Written as "unfinished_point" only when there is one.
  struct Unfinished {
    PointMeta point;
    std::uint64_t completed = 0;
    std::uint64_t planned = 0;
  };
  std::optional<Unfinished> unfinished;
  // One client of several sending one rate load: its index, count, epoch and clock readings
  // at start, written as "shard" when not null.
  jsonval::Json shard;
  // Why the run failed when a file of its folder could not be written ("cannot write
  // DIR/requests.jsonl: No space left on device (os error 28)"), written as "failure".
  std::optional<std::string> failure;
};

// "in progress: 296 of 600 completed; not judged": the words for an unfinished point.
std::string unfinished_text(std::uint64_t completed, std::uint64_t planned);

jsonval::Json run_meta_json(const RunMeta& meta);

// The result columns as a result line would carry them, from the ladder and bisection points
// measured so far (in measurement order): the figures of a run that ended before its result
// line. Figures that need the later phases (KV capacity, the repeats' spread) are null.
jsonval::Json columns_from_points(std::span<const ladder::LadderPoint> points);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
std::string utc_timestamp(std::chrono::system_clock::time_point at);

// The open files of a saved run. Not thread-safe: one owner calls it at a time. Every write is
// checked: the first that fails (a full disk) is kept as the folder's failure; the whole lines
// it wrote stay and the line it cut short is taken off again, so each file still ends with its
// last whole line, nothing more is appended, and the status is "failed" with that cause from then on. run-meta.json is replaced
// whole; when the disk has no room for the copy written aside, it is rewritten in place as long
// as it fits the room it already holds.
class OutputFolder {
 public:
  // Creates `dir` (and its parents) if needed, starts run.jsonl and requests.jsonl empty and
  // writes run-meta.json. Failure: a Usage error naming the folder and the system's reason.
  // `run_start` is the run's start instant, taken before its first request.
  static Expected<std::unique_ptr<OutputFolder>> create(
      const std::filesystem::path& dir, RunMeta meta,
      std::chrono::steady_clock::time_point run_start = std::chrono::steady_clock::now());
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The zero of every time the folder saves on the run's clock (requests' "start_ms" and
  // "end_ms", the engine metrics' "t_ms"), on the steady clock the requests are timed with.
  std::chrono::steady_clock::time_point run_start() const { return run_start_; }

  // Appends `text` (one protocol line with its newline) to run.jsonl.
  void append_protocol_line(std::string_view text);
  // Appends the requests of a point (samples in completion order, origins[i] the origin of
  // samples[i]; without origins, each request is numbered by its place in that order) and lists
  // the point in run-meta.json.
  void append_point(const PointMeta& point, std::span<const stream::RequestSample> samples,
                    std::span<const generator::SampleOrigin> origins = {});
  // Appends the requests that finished in a point the run stopped in, marked unfinished; the
  // point has no point line and is not listed in run-meta.json.
  // It is named in run-meta.json's "unfinished_point", with its completed and planned requests.
  void append_unfinished(const PointMeta& point, std::span<const stream::RequestSample> samples,
                         std::span<const generator::SampleOrigin> origins,
                         std::uint64_t planned);
  // The run's final status ("failed" whatever is given once a write failed); the appended
  // files are closed first, their closing checked too.
  void set_status(std::string_view status);

  // The first write of the folder that failed, "cannot write PATH: reason"; none while every
  // write went through.
  const std::optional<std::string>& failure() const { return meta_.failure; }
  // Records a failed write of another file of the folder (the engine's metrics, the report),
  // unless one failed before; run-meta.json says so at once.
  void fail(std::string cause);

 private:
  struct Appended {
    std::string_view name;
    int fd = -1;
    std::uint64_t size = 0;  // what was written whole
  };

  OutputFolder() = default;
  void append(Appended& file, std::string_view text);
  void close_files();
  bool write_meta();

  std::filesystem::path dir_;
  Appended run_{kRunFile};
  Appended requests_{kRequestsFile};
  RunMeta meta_;
  std::chrono::steady_clock::time_point run_start_{};
};

}  // namespace tavrin::saved_run
