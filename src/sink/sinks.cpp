/*
 * Passes a run's events to the sinks one at a time under a single mutex, and joins the two halves
 * of each point: the measurement comes first and is held in pending_, then the point's protocol
 * line releases it as a written point. The same state tells at the end whether the run stopped
 * inside a point. The mutex is not recursive and is held while sinks are called, so a sink must
 * not call back into this object. Once finish has run, sinks get no further events.
 */
#include "sink/sinks.h"

#include "generator/point_stats.h"
#include "timeline/timeline.h"

namespace tavrin::sink {

using jsonval::Json;

namespace {

// The point's p99 TTFT and end-to-end latency with its failed requests counted.
terminal::FailureTails failure_tails(std::span<const stream::RequestSample> samples) {
  std::vector<double> ttft, e2e;
  std::size_t failed = 0;
  for (const stream::RequestSample& s : samples) {
    if (!s.completed) {
      ++failed;
      continue;
    }
    // A completed request may lack either figure; it is then left out of that tail but not counted
    // as failed.
    if (s.ttft_ms) ttft.push_back(*s.ttft_ms);
    if (s.e2el_ms) e2e.push_back(*s.e2el_ms);
  }
  const timeline::Tail t = timeline::failure_counted(ttft, failed, 99);
  const timeline::Tail e = timeline::failure_counted(e2e, failed, 99);
  return {t.ms, e.ms, t.failed, e.failed};
}

}  // namespace

RunSink& Sinks::add(std::unique_ptr<RunSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
  return *sinks_.back();
}

void Sinks::on_line(const Json& object, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // Sinks see the raw line before the phase or point event drawn from it.
  for (const auto& sink : sinks_) sink->line(object, text);
  const std::string event = object.value("event", "");
  if (event == "phase") {
    phase_ = object.value("phase", "");
    for (const auto& sink : sinks_) sink->phase(phase_);
  } else if (event == "point") {
    point_written(object);
  } else if (event == "result") {
    result_ = object;
  }
}

void Sinks::point_written(const Json& line) {
  // Counted even when no measurement is pending, so the index stays the line's place among the
  // point lines: the first gets 0.
  const std::uint64_t index = points_written_++;
  in_point_ = false;
  if (!pending_) return;
  const std::string phase = line.value("phase", "");
  const std::uint32_t concurrency = line.value("concurrency", 0u);
  terminal::SummaryRow row =
      terminal::summary_row(phase, concurrency, pending_->point.stats,
                            pending_->client_busy.value_or(0.0), pending_->burst_share);
  row.failure_tails = pending_->failure_tails;
  const WrittenPoint written{index, pending_->point, row, pending_->client_busy,
                             pending_->burst_share};
  for (const auto& sink : sinks_) sink->point_written(written);
  // Released only now, because the event handed to the sinks refers to the point inside pending_.
  pending_.reset();
}

generator::PointProgress* Sinks::point_starting(std::uint32_t concurrency,
                                                std::uint32_t num_prompts) {
  std::lock_guard lock(mutex_);
  // One set of counters serves every point, so it is cleared before each; keep_samples ends up
  // true if at least one sink wants the requests.
  progress_.reset();
  progress_.keep_samples = false;
  for (const auto& sink : sinks_) progress_.keep_samples |= sink->keeps_requests();
  in_point_ = true;
  concurrency_ = concurrency;
  planned_ = num_prompts;
  // The caller still gets usable counters after the end, but the sinks are not told.
  if (finished_) return &progress_;
  const PointStart start{phase_, concurrency, num_prompts, std::chrono::steady_clock::now(),
                         progress_};
  for (const auto& sink : sinks_) sink->point_starting(start);
  return &progress_;
}

void Sinks::point_measured(const ladder::LadderPoint& point,
                           std::span<const stream::RequestSample> samples,
                           std::span<const generator::SampleOrigin> origins,
                           std::optional<double> client_busy) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // The burst share and failure tails are worked out here because the samples are not kept for
  // when the line arrives.
  pending_ = Pending{point, client_busy, generator::burst_share(samples), failure_tails(samples)};
  const MeasuredPoint measured{point, samples, origins};
  for (const auto& sink : sinks_) sink->point_measured(measured);
}

std::optional<UnfinishedPoint> Sinks::unfinished() const {
  if (!in_point_ && !pending_) return std::nullopt;
  // The index is the count of point lines so far: after three lines, the unfinished point gets 3.
  UnfinishedPoint u{phase_, concurrency_, points_written_, planned_, 0, pending_.has_value()};
  if (pending_) {
    u.completed =
        static_cast<std::uint64_t>(jsonval::num(pending_->point.stats, "completed").value_or(0));
  } else {
    // Finished requests include failed ones: 40 finished with 3 failed gives 37 completed.
    u.completed = progress_.finished.load(std::memory_order_relaxed) -
                  progress_.failed.load(std::memory_order_relaxed);
  }
  return u;
}

void Sinks::file_failed(const std::string& cause) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  for (const auto& sink : sinks_) sink->file_failed(cause);
}

void Sinks::finish(std::string_view status_without_result) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // Set under the lock, so when a stop and the normal end both call, the second returns above.
  finished_ = true;
  const std::string status = result_ ? result_->value("status", std::string(status_without_result))
                                     : std::string(status_without_result);
  const std::optional<UnfinishedPoint> stopped_in = unfinished();
  // The event only points at these locals, so a sink must copy what it wants to keep beyond the
  // call.
  const RunEnd end{status, result_ ? &*result_ : nullptr, stopped_in ? &*stopped_in : nullptr};
  for (const auto& sink : sinks_) sink->finish(end);
}

}  // namespace tavrin::sink
