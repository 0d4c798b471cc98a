/*
 * Fills a run's output folder while the run goes on and makes the report files at its end. The
 * requests of a measured point are held until its line is written, then appended with that point's
 * figures. At the end, the requests of a point cut short are appended before the report is made,
 * because the report reads what the folder holds. Failed writes are recorded in the folder, and
 * the sink announces only the first.
 */
#include "sink/folder_sink.h"

#include "console/console.h"
#include "report/report.h"

namespace tavrin::sink {

namespace {

// `path` as a shell reads it back: quoted when it holds anything but plain characters.
std::string shell_word(const std::string& path) {
  // An empty path counts as not plain, so it comes out as '' and stays an argument of the command
  // instead of vanishing.
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-./=+:,@%") == std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the path closes the quoting, adds
  // an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string pending_note(const std::filesystem::path& dir, bool csv, bool page) {
  if (!csv && !page) return {};
  const std::string names = csv && page ? "points.csv and report.html"
                            : csv       ? "points.csv"
                                        : "report.html";
  std::string command =
      "tavrin-bench report " + shell_word((dir / saved_run::kRunFile).string());
  if (page) command += " --out " + shell_word((dir / "report.html").string());
  if (csv) command += " --csv " + shell_word((dir / "points.csv").string());
  return "[bench] stopped before " + names + " " + (csv && page ? "were" : "was") +
         " written; make " + (csv && page ? "them" : "it") + " with: " + command + "\n";
}

std::string failure_notice(const std::string& cause) {
  return "[bench] " + cause +
         ": the run's saved files stop here (what they hold stays readable) and the run ends "
         "as failed\n";
}

void complete_output_folder(saved_run::OutputFolder& folder, std::string_view status,
                            const PendingNote& pending) {
  const auto note = [&](bool csv, bool page) {
    if (pending) pending(pending_note(folder.dir(), csv, page));
  };
  note(true, true);
  folder.set_status(status);
  const std::filesystem::path runs[] = {folder.dir() / saved_run::kRunFile};
  const report::ReportOutputs outputs{folder.dir() / "report.html", folder.dir() / "points.csv"};
  // After points.csv the comparison is true, so the note still names the page; after report.html
  // it is false and the note becomes empty. This relies on the table being written before the
  // page.
  const Status written = report::write_report(runs, outputs, [&](const std::filesystem::path& p) {
    note(false, p == *outputs.csv);
  });
  if (!written) {
    // The report reads what the folder holds; a folder that cannot hold it has failed.
    const std::string cause = written.error().payload();
    // A failure the folder already holds was announced by say_failure before FolderSink::finish
    // came here, so it is not announced twice.
    if (!folder.failure()) console::write_line(failure_notice(cause));
    folder.fail(cause);
  }
}

void FolderSink::say_failure() {
  if (failure_said_ || !folder_->failure()) return;
  failure_said_ = true;
  console::write_line(failure_notice(*folder_->failure()));
}

void FolderSink::file_failed(const std::string& cause) {
  folder_->fail(cause);
  say_failure();
}

void FolderSink::line(const jsonval::Json& /*object*/, std::string_view text) {
  folder_->append_protocol_line(text);
  say_failure();
}

void FolderSink::point_measured(const MeasuredPoint& point) {
  // Copied because the spans end with this call, while point_written or finish needs the requests
  // later.
  samples_.assign(point.samples.begin(), point.samples.end());
  origins_.assign(point.origins.begin(), point.origins.end());
}

void FolderSink::point_written(const WrittenPoint& point) {
  const saved_run::PointMeta meta{point.row.phase, point.row.concurrency, point.index,
                                  point.client_busy, point.burst_share};
  folder_->append_point(meta, samples_, origins_);
  say_failure();
  samples_.clear();
  origins_.clear();
}

void FolderSink::finish(const RunEnd& end) {
  if (const UnfinishedPoint* u = end.unfinished) {
    const saved_run::PointMeta meta{std::string(u->phase), u->concurrency, u->index, std::nullopt,
                                    std::nullopt};
    // A measured point's requests are still in samples_ and origins_, which are cleared only once
    // its line is written.
    if (u->measured) {
      folder_->append_unfinished(meta, samples_, origins_, u->planned);
    } else if (progress_ != nullptr) {
      auto& kept = progress_->kept;
      // The point may still be running and adding requests, so the lock is held until they have
      // been appended.
      std::lock_guard lock(kept.mutex);
      folder_->append_unfinished(meta, kept.samples, kept.origins, u->planned);
    }
  }
  say_failure();
  complete_output_folder(*folder_, end.status, pending_);
}

}  // namespace tavrin::sink
