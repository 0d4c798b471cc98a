#include "main/run.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "error/error.h"
#include "job/job.h"
#include "main/cli.h"

namespace tavrin {

namespace {

// "<description> (os error <n>)" for an errno value.
std::string os_error(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

// The whole job file as UTF-8 text. Failure: JobRead with the system's error.
Expected<std::string> read_job_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BenchError::job_read(os_error(errno));
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return BenchError::job_read(os_error(error_number));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return BenchError::job_read("stream did not contain valid UTF-8");
  }
  return text;
}

// Reads and validates the job, then applies the --corpus-dir override.
Expected<job::Job> load_job(const Args& args) {
  Expected<std::string> text = read_job_file(args.job);
  if (!text) return text.take_error();
  Expected<job::Job> job = job::Job::parse_json(*text);
  if (!job) return job;
  if (args.corpus_dir) job->corpus_dir = args.corpus_dir;
  return job;
}

// The requirements of the vision compatibility probe, checked in order.
Status check_probe_mode(const Args& args, const job::Job& job) {
  if (job.profile != suite::v2::LoadProfile::Vision) {
    return BenchError::usage("--vision-compatibility-probe requires profile=vision");
  }
  if (!args.engine_evidence) {
    return BenchError::usage(
        "--vision-compatibility-probe requires --engine-evidence with an immutable sha256 "
        "identity");
  }
  if (!exact_engine_evidence(*args.engine_evidence)) {
    return BenchError::usage("--engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>");
  }
  return ok_status();
}

Status run_probe_mode(const Args& args, const job::Job& job) {
  if (Status checked = check_probe_mode(args, job); !checked) return checked;
  return BenchError::engine("vision compatibility probe is not available in this build");
}

Status run_benchmark_mode(const Args&, const job::Job&) {
  return BenchError::engine("benchmark mode is not available in this build");
}

// The steps of one invocation, strictly in order; the first error ends it.
Status run_steps(int argc, char** argv) {
  Expected<Args> args = parse_args(argc, argv);
  if (!args) return args.take_error();
  Expected<job::Job> job = load_job(*args);
  if (!job) return job.take_error();
  if (args->vision_compatibility_probe) return run_probe_mode(*args, *job);
  return run_benchmark_mode(*args, *job);
}

}  // namespace

int run(int argc, char** argv) {
  Status status = run_steps(argc, argv);
  if (status) return 0;
  const std::string line = status.error().failure_line();
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace tavrin
