// The output folder as a sink: every protocol line in run.jsonl, each written point's requests
// in requests.jsonl with its entry in run-meta.json, the requests of a point the run stopped
// in, and at the end the final status and everything derived from the saved files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "saved_run/saved_run.h"
#include "sink/sink.h"

namespace tavrin::sink {

// Called as the files derived from the saved ones are made, with what a person must be told
// if the process ended now: which of them are not written yet and the command that makes them
// (one line ending in a newline); empty once all are written.
using PendingNote = std::function<void(std::string_view note)>;

// The line that names the derived files of `dir` not written yet, and the command that makes
// them; empty when there is none.
std::string pending_note(const std::filesystem::path& dir, bool csv, bool page);

// Completes the output folder of a run that has ended, however it ended (result written,
// failure, interruption): the final status in run-meta.json, then everything derived from the
// saved files, the small table (points.csv) before the page (report.html). A file that cannot
// be written fails the run: the folder's status becomes "failed" with the cause.
void complete_output_folder(saved_run::OutputFolder& folder, std::string_view status,
                            const PendingNote& pending = {});

// The line said once when a file of the folder cannot be written (`cause`).
std::string failure_notice(const std::string& cause);

class FolderSink final : public RunSink {
 public:
  explicit FolderSink(std::unique_ptr<saved_run::OutputFolder> folder, PendingNote pending = {})
      : folder_(std::move(folder)), pending_(std::move(pending)) {}

  // The first write of the folder that failed; none while every write went through. Once the
  // run has ended.
  std::optional<std::string> failure() const { return folder_->failure(); }

  bool keeps_requests() const override { return true; }
  void line(const jsonval::Json& object, std::string_view text) override;
  void point_starting(const PointStart& point) override { progress_ = &point.progress; }
  void point_measured(const MeasuredPoint& point) override;
  void point_written(const WrittenPoint& point) override;
  void file_failed(const std::string& cause) override;
  void finish(const RunEnd& end) override;

 private:
  // Says the folder's failure the first time there is one.
  void say_failure();

  std::unique_ptr<saved_run::OutputFolder> folder_;
  PendingNote pending_;
  bool failure_said_ = false;
  generator::PointProgress* progress_ = nullptr;  // the running point's counters
  // The requests of the point measured last, until its line is written.
  std::vector<stream::RequestSample> samples_;
  std::vector<generator::SampleOrigin> origins_;
};

}  // namespace tavrin::sink
