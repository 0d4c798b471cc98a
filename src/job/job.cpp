#include "job/job.h"

#include <utility>

namespace tavrin::job {

namespace v2 = suite::v2;

namespace {

// "bench-v2", or "bench-v2:" followed by anything (a corpus identity).
bool suite_supported(std::string_view suite) {
  if (!suite.starts_with(v2::kSuite)) return false;
  return suite.size() == v2::kSuite.size() || suite[v2::kSuite.size()] == ':';
}

// Absent, null, "" and "null" all mean no objective.
Expected<std::optional<v2::Objective>> read_objective(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "null") return std::optional<v2::Objective>{};
  if (auto objective = v2::parse_objective(*text)) return std::optional(*objective);
  return BenchError::job_invalid("unknown objective '" + *text + "'");
}

}  // namespace

Expected<Job> Job::parse_json(std::string_view text) {
  Expected<RawJob> raw = parse_raw(text);
  if (!raw) return raw.take_error();
  return from_raw(std::move(raw).value());
}

Expected<Job> Job::from_raw(RawJob raw) {
  if (raw.suite && !suite_supported(*raw.suite)) {
    return BenchError::unsupported_suite(std::move(*raw.suite));
  }
  const std::optional<v2::LoadProfile> profile = v2::parse_profile(raw.profile);
  if (!profile) return BenchError::job_invalid("unknown profile '" + raw.profile + "'");
  Expected<std::optional<v2::Objective>> objective = read_objective(raw.objective);
  if (!objective) return objective.take_error();
  if (raw.base_url.empty()) return BenchError::job_invalid("baseUrl is empty");

  std::string base_url = std::move(raw.base_url);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  Job job;
  job.base_url = std::move(base_url);
  job.model = std::move(raw.model);
  job.profile = *profile;
  job.objective = *objective;
  job.pruning = std::move(raw.pruning);
  job.max_parallel = raw.max_parallel == 0 ? 1 : raw.max_parallel;
  job.gpu_ids = std::move(raw.gpu_ids);
  job.corpus_dir = std::move(raw.corpus_dir);
  job.locked_clock_mhz = raw.locked_clock_mhz;
  job.cpu_physical_cores = raw.cpu_physical_cores;
  job.pcie_new_errors = raw.pcie_new_errors;
  job.pcie_min_gen = raw.pcie_min_gen;
  job.pcie_min_width = raw.pcie_min_width;
  job.pcie_bandwidth_gbps = raw.pcie_bandwidth_gbps;
  return job;
}

}  // namespace tavrin::job
