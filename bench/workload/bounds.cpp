// The workload reader's peak memory on inputs it must refuse: each case runs in a process of its
// own (this program again), so its peak RSS is its own, and ends with the error it states, not
// with an abort. The inputs are written into a temporary folder and removed at the end.
#include "bounds.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "workload/workload.h"

namespace {

namespace fs = std::filesystem;
namespace wl = tavrin::workload;

struct Case {
  std::string title;
  const char* job;  // the job's "workload" object, with FILE standing for the input's path
  std::string input;  // the file written for it ("" for none); "/dev/zero" is read as is
};

// `head`, then `fill` repeated `bytes` times (and `closing` as many times, when given), then
// `tail`, streamed to `path` a MiB at a time.
void write_line(const fs::path& path, std::string_view head, char fill, std::size_t bytes,
                std::string_view tail, char closing = '\0') {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(head.data(), 1, head.size(), f);
  for (const char c : {fill, closing}) {
    if (c == '\0') continue;
    const std::string chunk(std::size_t{1} << 20, c);
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t n = left < chunk.size() ? left : chunk.size();
      std::fwrite(chunk.data(), 1, n, f);
      left -= n;
    }
  }
  std::fwrite(tail.data(), 1, tail.size(), f);
  std::fclose(f);
}

std::string job_text(const char* workload, const std::string& path) {
  std::string text = workload;
  if (const auto at = text.find("FILE"); at != std::string::npos) text.replace(at, 4, path);
  return "{\"workload\": " + text + "}";
}

// The child's side: reads the workload as a run would (the job's object, then the load) and
// writes what ended it to `out`. Exit status 0: refused; 3: loaded.
int run_case(const std::string& job, int out) {
  std::string said;
  int status = 0;
  auto spec = wl::read_spec(job);
  if (!spec) {
    said = "refused by the job reader: " + spec.error().display();
  } else if (!*spec) {
    said = "no workload in the job";
    status = 3;
  } else {
    auto w = wl::Workload::load(**spec, tavrin::suite::v2::LoadProfile::Balanced);
    said = w ? "loaded, not refused" : "refused: " + w.error().display();
    status = w ? 3 : 0;
  }
  if (write(out, said.data(), said.size()) < 0) return 4;
  return status;
}

// Runs one case in a new process of this program and prints its peak RSS and its end.
bool measure(const char* self, const Case& c, const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const std::string job = job_text(c.job, path);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const std::string fd = std::to_string(pipe_fds[1]);
    execl(self, self, "bounds-case", job.c_str(), fd.c_str(), static_cast<char*>(nullptr));
    _exit(5);
  }
  close(pipe_fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const bool refused = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("%-54s peak RSS %7.1f MiB  ", c.title.c_str(), usage.ru_maxrss / 1024.0);
  if (WIFSIGNALED(status)) {
    std::printf("ABORTED (signal %d: %s)\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else {
    std::printf("%s%s\n", refused ? "" : "UNEXPECTED: ", said.c_str());
  }
  return refused;
}

}  // namespace

int bounds_case_main(int argc, char** argv) {
  if (argc < 4) return 2;
  return run_case(argv[2], std::atoi(argv[3]));
}

int bounds_main(const char* self, std::size_t line_mib) {
  std::string templ = (fs::temp_directory_path() / "tavrin-bench-bounds-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  const std::size_t mib = std::size_t{1} << 20;
  const std::size_t under = wl::MAX_RECORD_BYTES - 64;  // just within the bound of a record
  const std::vector<Case> cases = {
      {std::to_string(line_mib) + " MiB line of text (jsonl)",
       R"({"file": "FILE", "format": "jsonl"})", "long_line.jsonl"},
      {"48 MiB line of '[' (jsonl)", R"({"file": "FILE", "format": "jsonl"})", "brackets.jsonl"},
      {"16 MiB line of '[', within the bound (jsonl)", R"({"file": "FILE", "format": "jsonl"})",
       "brackets_within.jsonl"},
      {"8 MiB of '[' then of ']' in a conversation (sharegpt)",
       R"({"file": "FILE", "format": "sharegpt"})", "nested_within.json"},
      {"/dev/zero (jsonl)", R"({"file": "FILE", "format": "jsonl"})", "/dev/zero"},
      {"/dev/zero (trace)", R"({"file": "FILE", "format": "trace"})", "/dev/zero"},
      {"synthetic input.mean 16,000,000",
       R"({"synthetic": {"input": {"mean": 16000000}, "output": {"mean": 100}}})", ""},
      {"synthetic input.mean 1,000,000, 1,000 prompts",
       R"({"synthetic": {"input": {"mean": 1000000}, "output": {"mean": 100}, "count": 1000}})",
       ""},
  };
  std::printf("workload reader on inputs it must refuse (a record holds at most %zu MiB)\n",
              wl::MAX_RECORD_BYTES >> 20);
  write_line(dir / "long_line.jsonl", R"({"prompt": ")", 'a', line_mib * mib, "\"}\n");
  write_line(dir / "brackets.jsonl", "", '[', 48 * mib, "\n");
  write_line(dir / "brackets_within.jsonl", "", '[', under, "\n");
  write_line(dir / "nested_within.json", R"([{"conversations": )", '[', under / 2, "}]\n", ']');
  bool all_refused = true;
  for (const Case& c : cases) {
    const bool named = c.input.empty() || c.input.front() == '/';
    all_refused = measure(self, c, named ? c.input : (dir / c.input).string()) && all_refused;
  }
  fs::remove_all(dir);
  return all_refused ? 0 : 1;
}
