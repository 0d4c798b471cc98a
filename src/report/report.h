// The report of saved runs: one self-contained HTML page (charts and tables, the chart library
// inlined, readable offline and printable) comparing one or more runs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "error/error.h"

namespace tavrin::report {

// What to write from the runs: the HTML page, a CSV table of their points, or both.
struct ReportOutputs {
  std::optional<std::filesystem::path> page;
  std::optional<std::filesystem::path> csv;
};

// Reads each run file (the JSON lines a benchmark wrote to standard output) and, when present,
// the "run-meta.json" and "requests.jsonl" in the same folder, and writes each output asked
// for, replacing it whole (a reader never sees half a file). Runs are shown in the order given.
// Failure: a Usage error when no run is given, a run file cannot be read or is not benchmark
// output, or an output cannot be written.
// The table is written before the page (it is the quicker of the two); `written`, when given,
// is called with each file as soon as it is in place.
Status write_report(std::span<const std::filesystem::path> run_files, const ReportOutputs& out,
                    const std::function<void(const std::filesystem::path&)>& written = {});

inline Status write_report(std::span<const std::filesystem::path> run_files,
                           const std::filesystem::path& page) {
  return write_report(run_files, ReportOutputs{page, std::nullopt});
}

}  // namespace tavrin::report
