// Runs the built tavrin-bench executable as a child process, the way a controlling process
// does: a job file in a private directory, standard output read line by line from a pipe,
// standard error and the exit status collected.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::e2e {

using nlohmann::json;

struct BenchOutput {
  int status = -1;      // exit status, or -1 when the process did not exit normally
  int term_signal = 0;  // the signal that ended the process, or 0
  std::string out;      // everything read from standard output
  std::string err;
  std::vector<json> lines;  // `out` parsed line by line
  long max_rss_kib = 0;     // the process's peak resident memory (not for run_bench_on_terminal)
};

// Runs the executable with `args` (after the program name) and waits for it to end. The
// child's environment is this process's without the proxy variables, LD_LIBRARY_PATH,
// BENCH_CORPUS_DIR, TAVRIN_FAKE_NVML_SCRIPT, TERM and NO_COLOR, plus `env`. With
// `close_after_lines`, the reader closes its end of the pipe after that many lines and reads no
// more.
BenchOutput run_bench(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      std::optional<std::size_t> close_after_lines = std::nullopt);

// The same for another build of the executable (`binary`), started in the folder `cwd`.
BenchOutput run_program(const std::string& binary, const std::filesystem::path& cwd,
                        const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {});

// Like run_bench, but sends `signal` to the process once `after_lines` lines have been read
// from its standard output, then reads on to the end.
BenchOutput run_bench_signalled(const std::vector<std::string>& args, std::size_t after_lines,
                                int signal);

// How run_bench_controlled treats the child, beyond run_bench.
struct SpawnControl {
  // Ignored in the child from its start, as `nohup` ignores SIGHUP and a non-interactive shell
  // SIGINT for its background jobs.
  std::vector<int> ignored_signals;
  // Runs once the child has started, before any line is read (it may wait for files, or signal
  // the child).
  std::function<void(pid_t)> on_start;
  // Not 0: sent once `signal_after_lines` lines have been read (after on_start).
  int signal = 0;
  std::size_t signal_after_lines = 0;
};

// run_bench under `control`.
BenchOutput run_bench_controlled(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const SpawnControl& control);

// run_bench_controlled for another program (`binary`, e.g. a wrapper that starts the executable).
BenchOutput run_program_controlled(const std::string& binary, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const SpawnControl& control);

// Runs the executable with standard error on a pseudo-terminal `columns` wide (standard output
// still on a pipe), environment as run_bench's plus `env`, and waits for it to end. `err` holds
// everything the terminal received (the terminal turns "\n" into "\r\n").
BenchOutput run_bench_on_terminal(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  unsigned short columns = 200);

// How run_bench_on_terminal starts the child, beyond that.
struct TerminalSetup {
  // Standard output on the terminal too (`out` stays empty: `err` holds both).
  bool output_on_terminal = false;
  // The child's working directory; empty: this process's.
  std::filesystem::path cwd;
};
BenchOutput run_bench_on_terminal(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const TerminalSetup& setup, unsigned short columns = 200);

// The kind of each line, for comparing whole sequences: "phase <name>",
// "point <phase> <concurrency>", "result <status>", "vision_compatibility".
std::vector<std::string> line_kinds(const std::vector<json>& lines);

// The single result line; fails the calling test (and returns null) when there is not exactly
// one, or when it is not the last line.
json result_line(const BenchOutput& output);

// The point lines, in order.
std::vector<json> point_lines(const BenchOutput& output);

// The lines of a JSON-lines file, each parsed.
std::vector<json> json_lines(const std::filesystem::path& path);

// A private temporary directory, removed with everything in it.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Writes `text` to `name` in the directory and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A job document for an engine at `base_url` with the model the simulated engine serves.
json make_job(const std::string& base_url, const std::string& profile,
              std::optional<std::string> objective, unsigned max_parallel);

// The arguments of a benchmark run of `job` (written into `dir`) over the shipped corpus.
std::vector<std::string> bench_args(const WorkDir& dir, const json& job);

}  // namespace tavrin::e2e
