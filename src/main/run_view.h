// What a benchmark run shows a person and saves, beside the protocol lines: the status line and
// the closing summary on a terminal, the output folder when one was asked for, and the notice
// when the client itself was near saturation at a point. It watches the run through the
// protocol lines as they are written and the points as they are measured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine_metrics/sampler.h"
#include "generator/point.h"
#include "phases/phases.h"
#include "protocol/emitter.h"
#include "saved_run/saved_run.h"
#include "terminal/summary.h"

namespace tavrin {

struct RunViewOptions {
  bool terminal = false;  // standard error is a terminal: status line and summary
  bool colour = false;    // the terminal may be given colours
  std::unique_ptr<saved_run::OutputFolder> folder;  // the output folder, or none
  std::optional<std::string> objective;             // the job's objective name
};

// Completes the output folder of a run that has ended, however it ended (result written,
// failure, interruption): the final status in run-meta.json, then everything derived from the
// saved files.
void complete_output_folder(saved_run::OutputFolder& folder, std::string_view status);

class RunView final : public protocol::LineObserver, public phases::PointObserver {
 public:
  explicit RunView(RunViewOptions options);
  // Stops the status line's drawing thread.
  ~RunView() override;
  RunView(const RunView&) = delete;
  RunView& operator=(const RunView&) = delete;

  // The run's start instant: the output folder's when there is one (see
  // saved_run::OutputFolder::run_start), else when the view was made.
  std::chrono::steady_clock::time_point run_start() const { return run_start_; }

  void on_line(const jsonval::Json& object, std::string_view text) override;
  generator::PointProgress* point_starting(std::uint32_t concurrency,
                                           std::uint32_t num_prompts) override;
  void point_measured(const ladder::LadderPoint& point,
                      std::span<const stream::RequestSample> samples,
                      std::span<const generator::SampleOrigin> origins,
                      std::optional<double> client_busy) override;

  // The engine's metrics sampler of the run, whose figures the summary shows; it must outlive
  // finish().
  void show_engine_metrics(const engine_metrics::Sampler* sampler) { engine_ = sampler; }

  // The run has ended: saves the requests that finished in a point still in progress (marked
  // unfinished), completes the output folder and, on a terminal, erases the status line and
  // writes the summary. The status is the result line's when one was written, else
  // `status_without_result` ("failed" or "interrupted"). Only the first call acts; safe from
  // any thread.
  void finish(std::string_view status_without_result);

 private:
  // A point measured but whose point line is not written yet.
  struct Pending {
    ladder::LadderPoint point;
    std::vector<stream::RequestSample> samples;  // kept only for the output folder
    std::vector<generator::SampleOrigin> origins;   // likewise
    std::optional<double> client_busy;
    std::optional<double> burst_share;
    terminal::FailureTails failure_tails;
  };

  void record_point(const jsonval::Json& line);
  // Saves what the point in progress (if any) measured before the run stopped. Under `mutex_`.
  void save_unfinished_point();
  // The summary's line for a point the run stopped in; empty when there is none.
  std::string unfinished_line();
  void draw_status_until_stopped();

  RunViewOptions options_;
  const bool stdout_is_terminal_;
  const std::chrono::steady_clock::time_point run_start_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable stop_cv_;
  bool finished_ = false;
  bool stopping_ = false;
  std::string phase_;
  bool in_point_ = false;
  std::uint32_t concurrency_ = 0;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point point_start_;
  generator::PointProgress progress_;
  std::optional<Pending> pending_;
  std::uint64_t points_written_ = 0;
  std::vector<terminal::SummaryRow> rows_;
  std::vector<ladder::LadderPoint> measured_;  // ladder and bisection points, for the headline
  std::optional<jsonval::Json> result_;
  const engine_metrics::Sampler* engine_ = nullptr;

  std::thread ticker_;
};

}  // namespace tavrin
