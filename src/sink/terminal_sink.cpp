#include "sink/terminal_sink.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "console/console.h"
#include "phases/phases.h"
#include "saved_run/saved_run.h"
#include "terminal/progress.h"

namespace tavrin::sink {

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
  std::snprintf(text, sizeof text, "[bench] %.*s point at %.2f req/s: %.*s (send lag p99 %.3f ms",
                static_cast<int>(phase.size()), phase.data(), rate.offered_rps.value_or(0.0),
                static_cast<int>(terminal::kClientBehindText.size()),
                terminal::kClientBehindText.data(), rate.send_lag_p99_ms.value_or(0.0));
  return text + (rate.host.empty() ? "" : "; " + rate.host) + ")\n";
}

std::string percent(double share) { return std::to_string(std::lround(share * 100)) + "%"; }

}  // namespace

TerminalSink::TerminalSink(TerminalOptions options)
    : options_(std::move(options)), stdout_is_terminal_(::isatty(STDOUT_FILENO) != 0) {
  ticker_ = std::thread([this] { draw_status_until_stopped(); });
}

TerminalSink::~TerminalSink() {
  stop_drawing();
  if (ticker_.joinable()) ticker_.join();
}

void TerminalSink::stop_drawing() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

void TerminalSink::line(const Json& /*object*/, std::string_view /*text*/) {
  // Standard output shares the screen: make room for the line.
  if (stdout_is_terminal_) console::hide_status();
}

void TerminalSink::phase(std::string_view name) {
  std::lock_guard lock(mutex_);
  phase_ = name;
}

void TerminalSink::point_starting(const PointStart& point) {
  std::lock_guard lock(mutex_);
  in_point_ = true;
  concurrency_ = point.concurrency;
  total_ = point.num_prompts;
  point_start_ = point.at;
  progress_ = &point.progress;
}

void TerminalSink::point_written(const WrittenPoint& point) {
  {
    std::lock_guard lock(mutex_);
    in_point_ = false;
  }
  rows_.push_back(point.row);
  // The result line is built from the ladder and bisection points that completed a request.
  // Rate points (their rows carry rate figures) stay out of the closed-loop columns.
  if (point.row.phase != "repeat" && phases::completed_any(point.point) && !point.row.rate) {
    measured_.push_back(point.point);
  }
}

void TerminalSink::finish(const RunEnd& end) {
  stop_drawing();
  std::string unfinished;
  if (const UnfinishedPoint* u = end.unfinished) {
    unfinished = "Point " + std::string(u->phase) + " at concurrency " +
                 std::to_string(u->concurrency) + ": " +
                 saved_run::unfinished_text(u->completed, u->planned) + "\n";
  }
  console::end_status();
  std::optional<std::string_view> objective;
  if (options_.objective) objective = *options_.objective;
  terminal::HeadlineSource source;
  for (const terminal::SummaryRow& row : rows_) {
    if (row.concurrency != 1 || row.phase == "repeat") continue;
    source.c1_bursts = row.bursts;
    break;
  }
  std::optional<Json> result;
  if (end.result != nullptr) result = *end.result;
  if (!result && !measured_.empty()) {
    result = Json{{"columns", saved_run::columns_from_points(measured_)}};
    source.from_points = true;
  }
  std::vector<engine_metrics::PointFigures> engine;
  if (engine_ != nullptr) engine = engine_->point_figures();
  std::string summary(1, '\n');
  if (!options_.in_flight.empty()) summary += options_.in_flight + "\n\n";
  summary += terminal::format_summary(rows_, objective, result ? &*result : nullptr, end.status,
                                      source, engine);
  summary += unfinished;
  console::write_text(summary);
}

void TerminalSink::draw(const std::string& status) const {
  // A protocol line holds standard output's lock from before it hides the status line until it
  // is written; a redraw in between would leave the line appended to the status. Skip this
  // redraw instead of waiting: the next one comes a period later.
  if (!stdout_is_terminal_) {
    console::show_status(status);
  } else if (ftrylockfile(stdout) == 0) {
    console::show_status(status);
    funlockfile(stdout);
  }
}

void TerminalSink::draw_status_until_stopped() {
  std::unique_lock lock(mutex_);
  while (!stop_cv_.wait_for(lock, kRedrawPeriod, [this] { return stopping_; })) {
    terminal::ProgressFigures f;
    f.phase = phase_;
    f.in_point = in_point_;
    f.concurrency = concurrency_;
    f.total = total_;
    if (progress_ != nullptr) {
      f.finished = progress_->finished.load(std::memory_order_relaxed);
      f.failed = progress_->failed.load(std::memory_order_relaxed);
      f.output_tokens = progress_->output_tokens.load(std::memory_order_relaxed);
    }
    f.point_seconds = seconds_since(point_start_);
    f.run_seconds = seconds_since(options_.run_start);
    lock.unlock();
    draw(terminal::format_progress(f, console::terminal_width(), options_.colour));
    lock.lock();
  }
}

void NoticeSink::point_written(const WrittenPoint& point) {
  const terminal::SummaryRow& row = point.row;
  const std::optional<double> busy = point.client_busy;
  if (busy && *busy > terminal::kNearSaturation) {
    console::write_line(point_notice(row.phase, row.concurrency, terminal::kNearSaturationText,
                                     "busiest event loop " + percent(*busy) + " busy"));
  }
  if (saved_run::in_bursts(point.burst_share)) {
    console::write_line(point_notice(row.phase, row.concurrency, saved_run::kBurstsText,
                                     percent(*point.burst_share) +
                                         " of the gaps fell within one read"));
  }
  if (row.rate && row.rate->client_behind) console::write_line(behind_notice(row.phase, *row.rate));
}

}  // namespace tavrin::sink
