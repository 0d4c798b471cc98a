/*
 * Loads each run file with the files saved beside it, then writes the CSV table and the page asked
 * for. load_run gathers the texts and hands them to read_run, which does the parsing. write_report
 * holds every record in memory before the first output is written, so a run that cannot be read
 * leaves existing outputs untouched. The first failure ends the call.
 */
#include "report/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "files/files.h"
#include "report/csv.h"
#include "report/page.h"
#include "report/run_data.h"

namespace tavrin::report {

namespace {

namespace fs = std::filesystem;

// The whole file, or why it cannot be read.
Expected<std::string> read_file(const fs::path& path) {
  return files::read_regular(path, saved_run::kSavedFileLimit, {ErrorKind::Usage, "cannot read "});
}

// The file `name` beside the run file, when there is one; one there that is not a regular file
// is refused, never passed over.
Expected<std::optional<std::string>> read_beside(const fs::path& run_file, std::string_view name) {
  const fs::path path = run_file.parent_path() / name;
  std::error_code ec;
  // A missing file is no error, and a link whose target is gone counts as missing. When the status
  // cannot be told for another reason, the type is not not_found, so read_file goes on to try the
  // file and reports what is wrong.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return std::optional<std::string>();
  Expected<std::string> text = read_file(path);
  if (!text) return text.take_error();
  return std::optional<std::string>(std::move(text).value());
}

// The run file is required; the three files beside it are optional, but one that exists and cannot
// be read fails the whole run.
Expected<RunRecord> load_run(const fs::path& run_file) {
  std::error_code ec;
  // Checked first so that naming the folder gets a message saying what to name instead. An error
  // from this check counts as "not a folder" and leaves the report to read_file.
  if (fs::is_directory(run_file, ec)) {
    return BenchError::usage(run_file.string() + " is a folder; name its run.jsonl");
  }
  Expected<std::string> lines = read_file(run_file);
  if (!lines) return lines.take_error();
  auto meta = read_beside(run_file, saved_run::kMetaFile);
  if (!meta) return meta.take_error();
  auto requests = read_beside(run_file, saved_run::kRequestsFile);
  if (!requests) return requests.take_error();
  auto engine_metrics = read_beside(run_file, saved_run::kEngineMetricsFile);
  if (!engine_metrics) return engine_metrics.take_error();
  RunTexts texts{*lines, std::nullopt, std::nullopt, std::nullopt};
  if (*meta) texts.meta = **meta;
  if (*requests) texts.requests = **requests;
  if (*engine_metrics) texts.engine_metrics = **engine_metrics;
  return read_run(texts, run_file.string());
}

// Writes beside the target, then renames over it.
Status write_whole(const fs::path& out, const std::string& text) {
  // In the same folder as the target, so the rename does not cross file systems; the process id
  // keeps two reports running at once from sharing a temporary file.
  const fs::path temporary = out.string() + ".partial-" + std::to_string(::getpid());
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    return BenchError::usage("cannot write " + out.string() + ": " + os_error_text(errno));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_errno = errno;
  // fclose flushes what is still buffered, so a full disk may show up here although fwrite took
  // every byte.
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(temporary, ec);
    return BenchError::usage("cannot write " + out.string() + ": " + os_error_text(write_errno));
  }
  // Until this step an earlier file at `out` is intact; the rename puts the new one in its place.
  fs::rename(temporary, out, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return BenchError::usage("cannot write " + out.string() + ": " + ec.message());
  }
  return ok_status();
}

}  // namespace

Status write_report(std::span<const fs::path> run_files, const ReportOutputs& out,
                    const std::function<void(const fs::path&)>& written) {
  if (run_files.empty()) return BenchError::usage("report needs at least one run file");
  std::vector<RunRecord> runs;
  runs.reserve(run_files.size());
  for (const fs::path& file : run_files) {
    Expected<RunRecord> run = load_run(file);
    if (!run) return run.take_error();
    runs.push_back(std::move(run).value());
  }
  // If the page fails afterwards, the finished table stays in place and has already been announced
  // through `written`.
  if (out.csv) {
    if (Status s = write_whole(*out.csv, points_csv(runs)); !s) return s;
    if (written) written(*out.csv);
  }
  if (out.page) {
    if (Status s = write_whole(*out.page, build_page(runs, builtin_assets())); !s) return s;
    if (written) written(*out.page);
  }
  return ok_status();
}

}  // namespace tavrin::report
