/*
 * Runs a program as a child process and gathers its output, exit status and parsed JSON lines into
 * a BenchOutput. The pipe-based runners all go through spawn_and_read, which uses posix_spawn with
 * a pipe for standard output and a temporary file for standard error; the terminal runner forks by
 * itself, because its child needs a pseudo-terminal. Both read the output before they reap the
 * child, since a child blocked on a full pipe would never exit. The remaining helpers prepare job
 * files and pick lines out of the result.
 */
#include "e2e/bench_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavrin::e2e {

namespace fs = std::filesystem;

namespace {

// Variables that would let the child reach another address, or change which GPU library and
// corpus it finds.
const std::set<std::string> kDropped = {"http_proxy",
                                        "HTTP_PROXY",
                                        "https_proxy",
                                        "HTTPS_PROXY",
                                        "all_proxy",
                                        "ALL_PROXY",
                                        "no_proxy",
                                        "NO_PROXY",
                                        "LD_LIBRARY_PATH",
                                        "BENCH_CORPUS_DIR",
                                        "TAVRIN_FAKE_NVML_SCRIPT",
                                        "TERM",
                                        "NO_COLOR"};

// Inherited entries that `added` also names are left out, so the child sees one value for each of
// those. A dropped variable can still be set through `added`, TERM for instance.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& added) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (kDropped.count(name) == 0 && added.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into `texts`, which must outlive them and stay unmodified until the child has
// been started. The closing null is the terminator exec expects for argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string read_file(std::FILE* f) {
  // The child wrote through a duplicate of this descriptor, which shares the file offset, so the
  // position is at the end of what it wrote.
  std::rewind(f);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
  return text;
}

// Reads the pipe to its end, or until `limit` newlines have been read.
std::string read_lines(int fd, std::optional<std::size_t> limit) {
  std::string text;
  std::size_t newlines = 0;
  char buffer[4096];
  // Without a limit this runs to end of file; a limit of 0 returns at once without reading.
  while (!limit || newlines < *limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal handled in this process can interrupt the read; that is not the end of the output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      text.push_back(buffer[i]);
      if (buffer[i] == '\n' && limit && ++newlines == *limit) break;
    }
  }
  return text;
}

}  // namespace

namespace {

// Splits `out` into `lines`; a line that is not JSON fails the calling test.
void parse_lines(BenchOutput& output) {
  std::istringstream lines(output.out);
  for (std::string line; std::getline(lines, line);) {
    // An unparsable line is kept as a discarded value, so indices in `lines` still match the lines
    // of `out`. An empty line counts as unparsable too.
    output.lines.push_back(json::parse(line, nullptr, /*allow_exceptions=*/false));
    EXPECT_FALSE(output.lines.back().is_discarded()) << "not a JSON line: " << line;
  }
}

// posix_spawn with `ignored` signals ignored in the child from its start: a disposition of
// "ignore" survives exec, so it is set here for the moment of the spawn.
int spawn_ignoring(pid_t& pid, const char* path, const posix_spawn_file_actions_t& actions,
                   char* const* argv, char* const* envp, const std::vector<int>& ignored) {
  // Dispositions belong to the whole process, so this process ignores the signals as well until
  // the second loop restores what was saved at the same index.
  std::vector<struct sigaction> saved(ignored.size());
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &saved[i]);
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, envp);
  for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &saved[i], nullptr);
  // posix_spawn returns the error number itself, 0 for success.
  return spawned;
}

BenchOutput spawn_and_read(const std::string& binary, const std::optional<fs::path>& cwd,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::optional<std::size_t> close_after_lines,
                           const SpawnControl& control) {
  int out_pipe[2];
  // Close-on-exec keeps both original ends out of the child; the copy made by dup2 lacks the flag
  // and survives as its standard output. A child holding the read end would not notice when the
  // reader closes its own.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::FILE* err = std::tmpfile();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
  // The folder changes in the child alone, so this process and its other threads keep theirs.
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  std::vector<std::string> argv_texts{binary};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = 0;
  const int spawned = spawn_ignoring(pid, argv_texts[0].c_str(), actions, argv.data(),
                                     envp.data(), control.ignored_signals);
  // The write end is closed here before any reading: as long as this process held it open, the
  // pipe would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  BenchOutput output;
  // If the spawn failed, status stays -1, term_signal stays 0 and no output lines are read.
  if (spawned == 0) {
    if (control.on_start) control.on_start(pid);
    // If the child ends before writing that many lines, the read stops at end of file. Its pid is
    // still valid for kill then, because it has not been reaped yet.
    if (control.signal != 0) {
      output.out = read_lines(out_pipe[0], control.signal_after_lines);
      ::kill(pid, control.signal);
    }
    // Once the limit is reached and the read end closed, further writes by the child fail with
    // SIGPIPE or EPIPE.
    output.out += read_lines(out_pipe[0], close_after_lines);
    ::close(out_pipe[0]);
    int wstatus = 0;
    struct rusage usage {};
    // wait4 rather than waitpid, because it also reports the child's resource usage; Linux gives
    // ru_maxrss in KiB.
    while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) output.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) output.term_signal = WTERMSIG(wstatus);
    output.max_rss_kib = usage.ru_maxrss;
  } else {
    ::close(out_pipe[0]);
  }
  // Read after the wait, when the child has finished writing to the file.
  output.err = read_file(err);
  std::fclose(err);

  parse_lines(output);
  return output;
}

}  // namespace

BenchOutput run_bench(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      std::optional<std::size_t> close_after_lines) {
  return spawn_and_read(TAVRIN_BENCH_BINARY, std::nullopt, args, env, close_after_lines, {});
}

BenchOutput run_program(const std::string& binary, const fs::path& cwd,
                        const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  return spawn_and_read(binary, cwd, args, env, std::nullopt, {});
}

BenchOutput run_program_controlled(const std::string& binary, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const SpawnControl& control) {
  return spawn_and_read(binary, std::nullopt, args, env, std::nullopt, control);
}

// The child gets no added variables here; run_bench_controlled takes both a signal and an
// environment.
BenchOutput run_bench_signalled(const std::vector<std::string>& args, std::size_t after_lines,
                                int signal) {
  SpawnControl control;
  control.signal_after_lines = after_lines;
  control.signal = signal;
  return spawn_and_read(TAVRIN_BENCH_BINARY, std::nullopt, args, {}, std::nullopt, control);
}

BenchOutput run_bench_controlled(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const SpawnControl& control) {
  return spawn_and_read(TAVRIN_BENCH_BINARY, std::nullopt, args, env, std::nullopt, control);
}

BenchOutput run_bench_on_terminal(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  unsigned short columns) {
  return run_bench_on_terminal(args, env, TerminalSetup{}, columns);
}

BenchOutput run_bench_on_terminal(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const TerminalSetup& setup, unsigned short columns) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // All strings and pointer arrays are built before the fork, so the child allocates nothing:
  // another thread might have held the heap lock at that moment.
  std::vector<std::string> argv_texts{TAVRIN_BENCH_BINARY};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  winsize size{};
  size.ws_row = 50;
  size.ws_col = columns;
  int terminal = -1;
  // forkpty makes the new terminal the child's standard input, output and error.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // Puts standard output back on the pipe; the duplicate does not inherit close-on-exec, so it
    // survives the exec.
    if (!setup.output_on_terminal) ::dup2(out_pipe[1], STDOUT_FILENO);
    // The fork has already succeeded, so a failure from here on reaches the caller as an exit
    // status: 126 for the folder, 127 for the exec. _exit skips the exit handlers and stdio
    // buffers copied from the parent.
    if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  BenchOutput output;
  // The terminal reports an error (EIO) once the child and its descendants have closed it.
  output.err = read_lines(terminal, std::nullopt);
  ::close(terminal);
  // With output_on_terminal set, nothing was written to the pipe and this returns an empty string.
  output.out = read_lines(out_pipe[0], std::nullopt);
  ::close(out_pipe[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) output.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) output.term_signal = WTERMSIG(wstatus);
  parse_lines(output);
  return output;
}

// Absent fields become "?" or 0, so an incomplete line shows up in the compared sequence: a point
// without a concurrency in phase "x" reads "point x 0". Each line must be a JSON object, since
// value() throws on other types.
std::vector<std::string> line_kinds(const std::vector<json>& lines) {
  std::vector<std::string> kinds;
  for (const json& line : lines) {
    const std::string event = line.value("event", "?");
    if (event == "phase") {
      kinds.push_back("phase " + line.value("phase", "?"));
    } else if (event == "point") {
      kinds.push_back("point " + line.value("phase", "?") + " " +
                      std::to_string(line.value("concurrency", 0u)));
    } else if (event == "result") {
      kinds.push_back("result " + line.value("status", "?"));
    } else {
      kinds.push_back(event);
    }
  }
  return kinds;
}

json result_line(const BenchOutput& output) {
  std::size_t results = 0;
  for (const json& line : output.lines) results += line.value("event", "") == "result";
  EXPECT_EQ(results, 1u) << output.out;
  // The count is tested first, so back() is reached only when there is at least one line.
  if (results != 1 || output.lines.back().value("event", "") != "result") {
    ADD_FAILURE() << "the result line is not the last line";
    return nullptr;
  }
  return output.lines.back();
}

std::vector<json> point_lines(const BenchOutput& output) {
  std::vector<json> points;
  for (const json& line : output.lines) {
    if (line.value("event", "") == "point") points.push_back(line);
  }
  return points;
}

WorkDir::WorkDir() {
  // The process id separates concurrent test processes and the atomic counter separates objects
  // within one, giving names such as tavrin-e2e-1234-0.
  static std::atomic<int> serial{0};
  dir_ = fs::temp_directory_path() /
         ("tavrin-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  fs::create_directories(dir_);
}

WorkDir::~WorkDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string WorkDir::write(const std::string& name, const std::string& text) const {
  const fs::path path = dir_ / name;
  // The stream is a temporary, flushed and closed at the end of this statement, so the file is
  // complete before its path is returned. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

json make_job(const std::string& base_url, const std::string& profile,
              std::optional<std::string> objective, unsigned max_parallel) {
  json job = {{"baseUrl", base_url},
              {"model", "sim-model"},
              {"profile", profile},
              {"maxParallel", max_parallel},
              {"gpuIds", {0}}};
  // Without an objective the key is left out altogether, not written as null.
  if (objective) job["objective"] = *objective;
  return job;
}

std::vector<json> json_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<json> out;
  // Unlike parse_lines, this throws on a malformed line. A file that cannot be opened yields an
  // empty vector.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Writes job.json as a side effect, so a second call with the same `dir` replaces the first job,
// and `dir` must stay alive until the run has ended.
std::vector<std::string> bench_args(const WorkDir& dir, const json& job) {
  return {"--job", dir.write("job.json", job.dump()), "--corpus-dir", TAVRIN_CORPUS_DIR};
}

}  // namespace tavrin::e2e
