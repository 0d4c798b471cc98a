// The run's outputs as one: takes the protocol lines as they are written and the points as they
// are measured, pairs each measured point with its line, and hands every event to each sink in
// the order they were added.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "phases/phases.h"
#include "protocol/emitter.h"
#include "sink/sink.h"

namespace tavrin::sink {

class Sinks final : public protocol::LineObserver, public phases::PointObserver {
 public:
  Sinks() = default;
  Sinks(const Sinks&) = delete;
  Sinks& operator=(const Sinks&) = delete;

  // Adds an output; before the run starts. Returns it.
  RunSink& add(std::unique_ptr<RunSink> sink);

  void on_line(const jsonval::Json& object, std::string_view text) override;
  generator::PointProgress* point_starting(std::uint32_t concurrency,
                                           std::uint32_t num_prompts) override;
  void point_measured(const ladder::LadderPoint& point,
                      std::span<const stream::RequestSample> samples,
                      std::span<const generator::SampleOrigin> origins,
                      std::optional<double> client_busy) override;

  // A file of the run that no sink writes could not be written (see RunSink::file_failed);
  // before finish, from any thread.
  void file_failed(const std::string& cause);

  // The run has ended: the status is the result line's when one was written, else
  // `status_without_result` ("failed" or "interrupted"). Only the first call acts; safe from
  // any thread; later events are dropped.
  void finish(std::string_view status_without_result);

 private:
  // A point measured whose line is not written yet.
  struct Pending {
    ladder::LadderPoint point;
    std::optional<double> client_busy;
    std::optional<double> burst_share;
    terminal::FailureTails failure_tails;
  };

  void point_written(const jsonval::Json& line);
  std::optional<UnfinishedPoint> unfinished() const;

  generator::PointProgress progress_;  // outlives the sinks, which may read it to the end
  std::vector<std::unique_ptr<RunSink>> sinks_;

  std::mutex mutex_;  // guards everything below and every call into the sinks
  bool finished_ = false;
  std::string phase_;
  bool in_point_ = false;
  std::uint32_t concurrency_ = 0;
  std::uint64_t planned_ = 0;
  std::optional<Pending> pending_;
  std::uint64_t points_written_ = 0;
  std::optional<jsonval::Json> result_;
};

}  // namespace tavrin::sink
