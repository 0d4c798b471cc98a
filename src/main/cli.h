// The command line: options, the informational answers and the engine evidence check.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"
#include "main/job_flags.h"

namespace tavrin {

struct Args {
  std::string job;                             // path of the job file; empty: flags only
  std::optional<std::string> corpus_dir;       // replaces the job's corpusDir when present
  std::optional<std::string> output_dir;       // where a benchmark run saves what it measured
  std::optional<std::string> engine_evidence;  // engine artifact identity (probe mode only)
  bool vision_compatibility_probe = false;
  JobFlags flags;          // the job's keys given as flags (they win over the file's)
  bool print_job = false;  // --print-job: print the job the file and flags make, and stop
};

// An informational option, answered instead of running.
enum class InfoOption { Versions, Version, Constants, Help };

// Reads the arguments after the program name, left to right. Options are whole, case-sensitive
// words; a value option takes the next argument verbatim, or the rest of its word after "="
// ("--url=http://..."); the last value wins. An informational
// option ends the reading where it stands: later arguments are never looked at. Every argument
// must be valid UTF-8. A first argument "run" is the same command. The job flags (see
// JobFlags) make or edit the job; --job is required unless they are given. Failure: a Usage
// error.
Expected<std::variant<Args, InfoOption>> parse_command_line(std::span<const std::string_view> args);

// The text an informational option prints (with its final newline).
std::string info_text(InfoOption option);

// parse_command_line over argv[1..argc). An informational option is answered here: its text is
// written to stdout (help: stderr), write errors ignored, and the process exits with status 0.
Expected<Args> parse_args(int argc, char** argv);

// The report subcommand:
// `tavrin-bench report RUN.jsonl [RUN.jsonl ...] [--out FILE.html] [--csv FILE.csv]`.
struct ReportArgs {
  std::vector<std::string> runs;   // run files, in the order given
  std::optional<std::string> out;  // the HTML page to write
  std::optional<std::string> csv;  // the table of points to write
};

// True when the first argument after the program name is the word "report".
bool is_report_command(std::span<const std::string_view> args);

// Reads the arguments after "report": "--out" and "--csv" take the next argument verbatim, or
// the rest of their word after "=" (the last one wins), at least one of them is needed; every other argument not starting with '-'
// names a run file. Nothing else is read (nullopt) after "--help"/"-h". Failure: a Usage error.
Expected<std::optional<ReportArgs>> parse_report_command(std::span<const std::string_view> args);

// True when the first argument after the program name is the word "merge".
bool is_merge_command(std::span<const std::string_view> args);
// The merge subcommand's usage text (with its final newline).
std::string_view merge_usage();

// The report subcommand's usage text (with its final newline).
std::string_view report_usage();

// The suite version this program implements: "bench-v2".
std::string version_line();

// "IMAGE@sha256:<64 hex>" (IMAGE non-blank, may contain '@') or "sha256:<64 hex>", exactly.
bool exact_engine_evidence(std::string_view text);

}  // namespace tavrin
