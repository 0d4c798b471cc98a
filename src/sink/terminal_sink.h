// What a person watching on a terminal sees: a status line redrawn while the run goes, and when
// it ends the summary of the points written (tables and headline), with the point it stopped
// in. Made only when standard error is a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_metrics/sampler.h"
#include "sink/sink.h"

namespace tavrin::sink {

struct TerminalOptions {
  bool colour = false;                       // the terminal may be given colours
  std::optional<std::string> objective;      // the job's objective name
  std::chrono::steady_clock::time_point run_start;  // the zero of the run's elapsed time
  std::string in_flight;  // a rate run's bound on requests in flight, a line of the summary
};

class TerminalSink final : public RunSink {
 public:
  explicit TerminalSink(TerminalOptions options);
  // Stops the status line's drawing thread.
  ~TerminalSink() override;
  TerminalSink(const TerminalSink&) = delete;
  TerminalSink& operator=(const TerminalSink&) = delete;

  // The engine's metrics sampler of the run, whose figures the summary shows; it must outlive
  // finish().
  void show_engine_metrics(const engine_metrics::Sampler* sampler) { engine_ = sampler; }

  void line(const jsonval::Json& object, std::string_view text) override;
  void phase(std::string_view name) override;
  void point_starting(const PointStart& point) override;
  void point_written(const WrittenPoint& point) override;
  void finish(const RunEnd& end) override;

 private:
  void stop_drawing();
  void draw(const std::string& status) const;
  void draw_status_until_stopped();

  TerminalOptions options_;
  const bool stdout_is_terminal_;
  const engine_metrics::Sampler* engine_ = nullptr;
  std::vector<terminal::SummaryRow> rows_;
  std::vector<ladder::LadderPoint> measured_;  // ladder and bisection points, for the headline

  std::mutex mutex_;  // guards what the drawing thread reads, below
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::string phase_;
  bool in_point_ = false;
  std::uint32_t concurrency_ = 0;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point point_start_;
  const generator::PointProgress* progress_ = nullptr;
  std::thread ticker_;
};

// The notices a point leaves on standard error, terminal or not: the client near saturation,
// events that arrived in bursts, a rate point the client fell behind.
class NoticeSink final : public RunSink {
 public:
  void point_written(const WrittenPoint& point) override;
};

}  // namespace tavrin::sink
