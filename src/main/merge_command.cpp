#include "main/merge_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "files/files.h"
#include "main/cli.h"
#include "merge/merge.h"
#include "report/report.h"
#include "report/run_data.h"
#include "saved_run/format.h"
#include "terminal/summary.h"

namespace tavrin {

namespace {

namespace fs = std::filesystem;

// A shard's file, read whole: a regular file within the saved files' bound, else refused by
// name. An absent file that is not `required` reads as empty.
Expected<std::string> read_file(const fs::path& path, bool required) {
  std::error_code ec;
  if (!required && fs::status(path, ec).type() == fs::file_type::not_found) return std::string();
  return files::read_regular(path, saved_run::kSavedFileLimit,
                             {ErrorKind::Usage, "merge: cannot read "});
}

Expected<merge::ShardTexts> read_shard_folder(const fs::path& dir) {
  merge::ShardTexts texts;
  texts.name = dir.string();
  Expected<std::string> run = read_file(dir / saved_run::kRunFile, true);
  if (!run) return run.take_error();
  Expected<std::string> meta = read_file(dir / saved_run::kMetaFile, true);
  if (!meta) return meta.take_error();
  Expected<std::string> requests = read_file(dir / saved_run::kRequestsFile, true);
  if (!requests) return requests.take_error();
  Expected<std::string> engine = read_file(dir / saved_run::kEngineMetricsFile, false);
  if (!engine) return engine.take_error();
  texts.run = std::move(run).value();
  texts.meta = std::move(meta).value();
  texts.requests = std::move(requests).value();
  texts.engine_metrics = std::move(engine).value();
  return texts;
}

// The merged run goes to a folder of its own: one that holds anything (an earlier run, an
// earlier merge) is refused, so that no file of another run is left beside the merged ones.
Status check_output_folder(const fs::path& out) {
  std::error_code ec;
  const fs::file_status status = fs::status(out, ec);
  if (status.type() == fs::file_type::not_found) return ok_status();
  if (status.type() != fs::file_type::directory) {
    return BenchError::usage("merge: the output " + out.string() + " exists and is not a folder");
  }
  if (!fs::is_empty(out, ec) || ec) {
    return BenchError::usage("merge: the output folder " + out.string() +
                             " is not empty: name a new folder (or an empty one)");
  }
  return ok_status();
}

// Writes `text` to `path` whole (written aside, then renamed).
Status write_file(const fs::path& path, const std::string& text) {
  const fs::path aside = path.string() + ".tmp";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return BenchError::usage("merge: cannot write " + path.string());
  }
  std::error_code ec;
  fs::rename(aside, path, ec);
  if (ec) return BenchError::usage("merge: cannot write " + path.string() + ": " + ec.message());
  return ok_status();
}

// The closing summary a run shows, of the merged run.
void show_summary(const merge::Merged& merged, const fs::path& out) {
  Expected<report::RunRecord> run = report::read_run(
      report::RunTexts{merged.run, merged.meta, merged.requests}, (out / saved_run::kRunFile).string());
  if (!run) return;
  std::vector<terminal::SummaryRow> rows;
  for (const report::PointRecord& p : run->points) {
    rows.push_back(terminal::summary_row(p.phase, p.concurrency, p.stats,
                                         p.client_busy.value_or(0.0), p.burst_share));
  }
  // The result line, the last of the run file.
  const jsonval::Json result = [&] {
    std::string_view text = merged.run;
    jsonval::Json last;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      jsonval::Json j = jsonval::Json::parse(text.substr(0, end), nullptr, false);
      if (j.is_object() && j.value("event", "") == "result") last = std::move(j);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return last;
  }();
  std::optional<std::string_view> objective;
  if (run->objective) objective = *run->objective;
  std::string summary(1, '\n');
  summary += terminal::format_summary(rows, objective, result.is_null() ? nullptr : &result,
                                      run->status.value_or("ok"));
  console::write_text(summary);
}

}  // namespace

Status run_merge_command(std::span<const std::string_view> args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    const std::string_view usage = merge_usage();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return ok_status();
  }
  if (args.size() < 2) {
    return BenchError::usage(
        "merge needs an output folder and the shards' folders: tavrin-bench merge OUT DIR "
        "[DIR ...]");
  }
  const fs::path out(args[0]);
  std::vector<merge::ShardTexts> shards;
  for (std::string_view dir : args.subspan(1)) {
    std::error_code ec;
    if (fs::equivalent(out, fs::path(dir), ec)) {
      return BenchError::usage("merge: the output folder " + out.string() +
                               " is one of the shards");
    }
  }
  if (Status s = check_output_folder(out); !s) return s;
  for (std::string_view dir : args.subspan(1)) {
    Expected<merge::ShardTexts> texts = read_shard_folder(fs::path(dir));
    if (!texts) return texts.take_error();
    shards.push_back(std::move(texts).value());
  }
  Expected<merge::Merged> merged = merge::merge_shards(shards);
  if (!merged) return merged.take_error();
  for (const std::string& note : merged->notes) console::write_line("[bench] " + note + "\n");
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return BenchError::usage("merge: " + out.string() + ": " + ec.message());
  if (Status s = write_file(out / saved_run::kRequestsFile, merged->requests); !s) return s;
  if (Status s = write_file(out / saved_run::kRunFile, merged->run); !s) return s;
  if (Status s = write_file(out / saved_run::kMetaFile, merged->meta); !s) return s;
  if (!merged->engine_metrics.empty()) {
    if (Status s = write_file(out / saved_run::kEngineMetricsFile, merged->engine_metrics); !s) {
      return s;
    }
  }
  console::write_line("[bench] merged " + std::to_string(shards.size()) + " shards into " +
                      out.string() + "\n");
  // As a run's own folder: its report and table beside it.
  const fs::path runs[] = {out / saved_run::kRunFile};
  const report::ReportOutputs outputs{out / "report.html", out / "points.csv"};
  // A table or page that cannot be written fails the merge, as any other file of it.
  if (Status written = report::write_report(runs, outputs); !written) {
    return BenchError::usage("merge: " + written.error().payload());
  }
  show_summary(*merged, out);
  return ok_status();
}

}  // namespace tavrin
