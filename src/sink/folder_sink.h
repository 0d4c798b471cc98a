// The output folder as a sink: every protocol line in run.jsonl, each written point's requests
// in requests.jsonl with its entry in run-meta.json, the requests of a point the run stopped
// in, and at the end the final status and everything derived from the saved files.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "saved_run/saved_run.h"
#include "sink/sink.h"

namespace tavrin::sink {

// Completes the output folder of a run that has ended, however it ended (result written,
// failure, interruption): the final status in run-meta.json, then everything derived from the
// saved files.
void complete_output_folder(saved_run::OutputFolder& folder, std::string_view status);

class FolderSink final : public RunSink {
 public:
  explicit FolderSink(std::unique_ptr<saved_run::OutputFolder> folder)
      : folder_(std::move(folder)) {}

  bool keeps_requests() const override { return true; }
  void line(const jsonval::Json& object, std::string_view text) override;
  void point_starting(const PointStart& point) override { progress_ = &point.progress; }
  void point_measured(const MeasuredPoint& point) override;
  void point_written(const WrittenPoint& point) override;
  void finish(const RunEnd& end) override;

 private:
  std::unique_ptr<saved_run::OutputFolder> folder_;
  generator::PointProgress* progress_ = nullptr;  // the running point's counters
  // The requests of the point measured last, until its line is written.
  std::vector<stream::RequestSample> samples_;
  std::vector<generator::SampleOrigin> origins_;
};

}  // namespace tavrin::sink
