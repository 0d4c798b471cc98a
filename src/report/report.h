// The report of saved runs: one self-contained HTML page (charts and tables, the chart library
// inlined, readable offline and printable) comparing one or more runs.
#pragma once

#include <filesystem>
#include <span>

#include "error/error.h"

namespace tavrin::report {

// Reads each run file (the JSON lines a benchmark wrote to standard output) and, when present,
// the "run-meta.json" in the same folder, and writes the page to `out`, replacing it whole (a
// reader never sees half a page). Runs are shown in the order given.
// Failure: a Usage error when no run is given, a run file cannot be read or is not benchmark
// output, or the page cannot be written.
Status write_report(std::span<const std::filesystem::path> run_files,
                    const std::filesystem::path& out);

}  // namespace tavrin::report
