/*
 * Turns the run's protocol lines and measurements into a saved folder, a live status line and a
 * closing summary. A point passes through point_starting, then point_measured, which parks its
 * data in pending_, and then its "point" line in on_line, which records it. The mutex guards the
 * state shared with the ticker thread, while the running counters are read as atomics. The first
 * finish call closes the run: it saves a point still open, completes the folder and prints the
 * summary, and later lines are ignored.
 */
#include "main/run_view.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "console/console.h"
#include "generator/point_stats.h"
#include "report/report.h"
#include "terminal/progress.h"
#include "timeline/timeline.h"

namespace tavrin {

using jsonval::Json;

namespace {

// How often the status line is redrawn.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "[bench] PHASE point at concurrency C: WHAT (DETAIL)", one line.
std::string point_notice(std::string_view phase, std::uint32_t concurrency, std::string_view what,
                         const std::string& detail) {
  std::string text("[bench] ");
  text.append(phase).append(" point at concurrency ").append(std::to_string(concurrency));
  text.append(": ").append(what).append(" (").append(detail).append(")\n");
  return text;
}

// Says what the machine was doing too, so that a slow client and a busy host read apart.
std::string behind_notice(std::string_view phase, const terminal::RateFigures& rate) {
  char text[256];
  // The views go in with %.*s and an explicit length because a string_view need not end in a null
  // byte.
  std::snprintf(text, sizeof text, "[bench] %.*s point at %.2f req/s: %.*s (send lag p99 %.3f ms",
                static_cast<int>(phase.size()), phase.data(), rate.offered_rps.value_or(0.0),
                static_cast<int>(terminal::kClientBehindText.size()),
                terminal::kClientBehindText.data(), rate.send_lag_p99_ms.value_or(0.0));
  // The host text is appended outside the fixed buffer, so its length cannot cut the line short.
  return text + (rate.host.empty() ? "" : "; " + rate.host) + ")\n";
}
// The point's p99 TTFT and end-to-end latency with its failed requests counted.
terminal::FailureTails failure_tails(std::span<const stream::RequestSample> samples) {
  // A failed request adds no time to either list, only to the count passed with both. With 10
  // samples of which 2 failed, each tail is built from at most 8 times plus 2 failures. A
  // completed request lacking one of the times is left out of that list and is not counted as
  // failed.
  std::vector<double> ttft, e2e;
  std::size_t failed = 0;
  for (const stream::RequestSample& s : samples) {
    if (!s.completed) {
      ++failed;
      continue;
    }
    if (s.ttft_ms) ttft.push_back(*s.ttft_ms);
    if (s.e2el_ms) e2e.push_back(*s.e2el_ms);
  }
  const timeline::Tail t = timeline::failure_counted(ttft, failed, 99);
  const timeline::Tail e = timeline::failure_counted(e2e, failed, 99);
  return {t.ms, e.ms, t.failed, e.failed};
}

// Rounds to the nearest whole percent: 0.854 becomes 85.4 and then "85%".
std::string percent(double share) { return std::to_string(std::lround(share * 100)) + "%"; }

}  // namespace

// The status is set before the report is written, and the report is given the path of the folder's
// run file rather than data in memory. A failed write is only announced on the console, so the
// caller carries on.
void complete_output_folder(saved_run::OutputFolder& folder, std::string_view status) {
  folder.set_status(status);
  const std::filesystem::path runs[] = {folder.dir() / saved_run::kRunFile};
  const report::ReportOutputs outputs{folder.dir() / "report.html", folder.dir() / "points.csv"};
  if (Status written = report::write_report(runs, outputs); !written) {
    console::write_line("[bench] report.html or points.csv not written: " +
                        written.error().display() + "\n");
  }
}

RunView::RunView(RunViewOptions options)
    : options_(std::move(options)),
      stdout_is_terminal_(::isatty(STDOUT_FILENO) != 0),
      run_start_(options_.folder ? options_.folder->run_start() : std::chrono::steady_clock::now()) {
  // The ticker runs only when there is a terminal to draw on. It starts in the body, after the
  // members it reads have been initialised.
  if (options_.terminal) ticker_ = std::thread([this] { draw_status_until_stopped(); });
}

RunView::~RunView() {
  {
    // Set under the mutex so that the ticker cannot test the flag, miss the notification and then
    // sleep. The scope must end before the join, because the ticker needs this mutex to wake and
    // leave its loop.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void RunView::on_line(const Json& object, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // The text is saved before the event is looked at, so lines with an event not handled below are
  // kept too.
  if (options_.folder) options_.folder->append_protocol_line(text);
  // Standard output shares the screen: make room for the line.
  if (options_.terminal && stdout_is_terminal_) console::hide_status();
  const std::string event = object.value("event", "");
  if (event == "phase") {
    phase_ = object.value("phase", "");
  } else if (event == "point") {
    record_point(object);
  } else if (event == "result") {
    result_ = object;
  }
}

// Runs with mutex_ already held by on_line. Joins the line's phase and concurrency with the
// measurement waiting in pending_.
void RunView::record_point(const Json& line) {
  const std::string phase = line.value("phase", "");
  const std::uint32_t concurrency = line.value("concurrency", 0u);
  // The index advances even when no measurement is waiting, so it follows the "point" lines: the
  // third one gets index 2.
  const std::uint64_t index = points_written_++;
  in_point_ = false;
  if (!pending_) return;
  const std::optional<double> busy = pending_->client_busy;
  const saved_run::PointMeta meta{phase, concurrency, index, busy, pending_->burst_share};
  if (options_.folder) options_.folder->append_point(meta, pending_->samples, pending_->origins);
  // The row must be built before the point is moved into measured_ below, since it reads the
  // point's stats.
  rows_.push_back(terminal::summary_row(phase, concurrency, pending_->point.stats,
                                        busy.value_or(0.0), pending_->burst_share));
  rows_.back().failure_tails = pending_->failure_tails;
  // The result line is built from the ladder and bisection points that completed a request.
  // Rate points (their rows carry rate figures) stay out of the closed-loop columns.
  if (phase != "repeat" && phases::completed_any(pending_->point) && !rows_.back().rate) {
    measured_.push_back(std::move(pending_->point));
  }
  if (busy && *busy > terminal::kNearSaturation) {
    console::write_line(point_notice(phase, concurrency, terminal::kNearSaturationText,
                                     "busiest event loop " + percent(*busy) + " busy"));
  }
  if (meta.bursts()) {
    console::write_line(point_notice(phase, concurrency, saved_run::kBurstsText,
                                     percent(*meta.burst_share) + " of the gaps fell within one read"));
  }
  if (rows_.back().rate && rows_.back().rate->client_behind) {
    console::write_line(behind_notice(phase, *rows_.back().rate));
  }
  // An empty pending_ marks the point as recorded; otherwise finish would save and report it again
  // as unfinished.
  pending_.reset();
}

// The returned pointer refers to a member that is reset for each point, so it must not outlive
// this object or be used for an earlier point.
generator::PointProgress* RunView::point_starting(std::uint32_t concurrency,
                                                  std::uint32_t num_prompts) {
  std::lock_guard lock(mutex_);
  progress_.reset();
  // Samples are kept during the point only for save_unfinished_point, which needs a folder.
  progress_.keep_samples = options_.folder != nullptr;
  in_point_ = true;
  concurrency_ = concurrency;
  total_ = num_prompts;
  point_start_ = std::chrono::steady_clock::now();
  return &progress_;
}

void RunView::point_measured(const ladder::LadderPoint& point,
                             std::span<const stream::RequestSample> samples,
                             std::span<const generator::SampleOrigin> origins,
                             std::optional<double> client_busy) {
  std::lock_guard lock(mutex_);
  // The burst share and tails are worked out now, while the caller's spans are at hand. The
  // samples themselves are copied only when a folder will store them.
  Pending pending{point, {}, {}, client_busy, generator::burst_share(samples),
                  failure_tails(samples)};
  if (options_.folder) {
    pending.samples.assign(samples.begin(), samples.end());
    pending.origins.assign(origins.begin(), origins.end());
  }
  pending_ = std::move(pending);
}

void RunView::finish(std::string_view status_without_result) {
  std::lock_guard lock(mutex_);
  // Makes a second call harmless: the folder is completed and the summary printed once.
  if (finished_) return;
  finished_ = true;
  stopping_ = true;
  stop_cv_.notify_all();
  // The result line's own status wins; the argument is used when there is no result or it carries
  // no status.
  const std::string status = result_ ? result_->value("status", std::string(status_without_result))
                                     : std::string(status_without_result);
  const std::string unfinished = unfinished_line();
  // Must come before the folder is completed, so that the partial samples are in place when the
  // report is written.
  save_unfinished_point();
  if (options_.folder) complete_output_folder(*options_.folder, status);
  if (!options_.terminal) return;
  console::end_status();
  std::optional<std::string_view> objective;
  if (options_.objective) objective = *options_.objective;
  terminal::HeadlineSource source;
  // Takes the burst flag from the first row at concurrency 1 that is not a repeat.
  for (const terminal::SummaryRow& row : rows_) {
    if (row.concurrency != 1 || row.phase == "repeat") continue;
    source.c1_bursts = row.bursts;
    break;
  }
  std::optional<Json> result = result_;
  // Without a result line, the columns are computed from the points recorded so far, and
  // from_points tells the formatter so.
  if (!result && !measured_.empty()) {
    result = Json{{"columns", saved_run::columns_from_points(measured_)}};
    source.from_points = true;
  }
  std::vector<engine_metrics::PointFigures> engine;
  if (engine_ != nullptr) engine = engine_->point_figures();
  std::string summary(1, '\n');
  summary += terminal::format_summary(rows_, objective, result ? &*result : nullptr, status,
                                      source, engine);
  summary += unfinished;
  console::write_text(summary);
}

void RunView::save_unfinished_point() {
  // A point measured whose line was not written yet, or one still running.
  if (!options_.folder || (!in_point_ && !pending_)) return;
  // Uses the index the next recorded point would have had: after three recorded points (0 to 2)
  // this is 3. It is not incremented, as no line was written.
  const saved_run::PointMeta meta{phase_, concurrency_, points_written_, std::nullopt,
                                  std::nullopt};
  // A finished measurement is preferred to the samples gathered while the point was running.
  if (pending_) {
    options_.folder->append_unfinished(meta, pending_->samples, pending_->origins, total_);
    return;
  }
  // Taken while finish holds mutex_, so code needing both locks must take them in this order. It
  // is held through the append because both vectors are read there.
  std::lock_guard kept(progress_.kept.mutex);
  options_.folder->append_unfinished(meta, progress_.kept.samples, progress_.kept.origins, total_);
}

std::string RunView::unfinished_line() {
  if (!in_point_ && !pending_) return {};
  std::uint64_t completed = 0;
  if (pending_) {
    completed = static_cast<std::uint64_t>(jsonval::num(pending_->point.stats, "completed").value_or(0));
  } else {
    // Finished requests include the failed ones: 40 finished with 3 failed gives 37 completed.
    completed = progress_.finished.load(std::memory_order_relaxed) -
                progress_.failed.load(std::memory_order_relaxed);
  }
  return "Point " + phase_ + " at concurrency " + std::to_string(concurrency_) + ": " +
         saved_run::unfinished_text(completed, total_) + "\n";
}

void RunView::draw_status_until_stopped() {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex while sleeping. A timeout returns false and draws once; a set
  // stopping_ returns true and ends the loop. The first drawing therefore comes one period after
  // the start.
  while (!stop_cv_.wait_for(lock, kRedrawPeriod, [this] { return stopping_; })) {
    terminal::ProgressFigures f;
    f.phase = phase_;
    f.in_point = in_point_;
    f.concurrency = concurrency_;
    f.total = total_;
    f.finished = progress_.finished.load(std::memory_order_relaxed);
    f.failed = progress_.failed.load(std::memory_order_relaxed);
    f.output_tokens = progress_.output_tokens.load(std::memory_order_relaxed);
    f.point_seconds = seconds_since(point_start_);
    f.run_seconds = seconds_since(run_start_);
    // Drawing works from the copied figures with the mutex released, so a slow terminal does not
    // hold up on_line or the point calls. The lock is retaken because wait_for requires it.
    lock.unlock();
    console::show_status(terminal::format_progress(f, console::terminal_width(), options_.colour));
    lock.lock();
  }
}

}  // namespace tavrin
