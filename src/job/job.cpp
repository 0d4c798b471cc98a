/*
 * Builds a checked Job from the job text or from an already parsed RawJob. from_raw checks the raw
 * fields, from suite and profile to the base URL and the explicit points, and returns at the first
 * error; read_arrival holds the rules that tie the arrival object to the objective, with a path of
 * its own for traces. parse_json runs from_raw and then adds the parts that are read from the text
 * again: request extras, shard and engine metrics. These come last because the shard and metrics
 * readers take the built job or its normalized base URL.
 */
#include "job/job.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "console/secret.h"

namespace tavrin::job {

namespace v2 = suite::v2;

namespace {

// "bench-v2", or "bench-v2:" followed by anything (a corpus identity).
bool suite_supported(std::string_view suite) {
  if (!suite.starts_with(v2::kSuite)) return false;
  // The text is longer than kSuite when the index is used, so it is in range: "bench-v2:abc"
  // passes and "bench-v20" does not.
  return suite.size() == v2::kSuite.size() || suite[v2::kSuite.size()] == ':';
}

// Absent, null, "" and "null" all mean no objective.
Expected<std::optional<v2::Objective>> read_objective(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "null") return std::optional<v2::Objective>{};
  if (auto objective = v2::parse_objective(*text)) return std::optional(*objective);
  return BenchError::job_invalid("unknown objective '" + *text + "'");
}

BenchError arrival_error(const std::string& text) {
  return BenchError::job_invalid(text);
}

// "<n>" in the shortest form that reads back as the same number.
std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

Expected<std::vector<double>> read_rates(const RawArrival& raw) {
  if (raw.rates_text) {
    // An empty list stands for the sweep; an empty array is refused below, so the two cannot be
    // confused.
    if (*raw.rates_text == "sweep") return std::vector<double>{};
    return arrival_error("arrival.rates must be an array of rates or \"sweep\", not '" +
                         *raw.rates_text + "'");
  }
  if (!raw.rates) return arrival_error("arrival.rates is missing");
  if (raw.rates->empty()) return arrival_error("arrival.rates is empty");
  for (std::size_t i = 0; i < raw.rates->size(); ++i) {
    const double r = (*raw.rates)[i];
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(r >= MIN_RATE && r <= MAX_RATE)) {
      return arrival_error("arrival.rates[" + std::to_string(i) + "] must be from " +
                           number_text(MIN_RATE) + " to " + number_text(MAX_RATE) +
                           " requests per second");
    }
  }
  return *raw.rates;
}

// "maxInFlight": the user's cap, or none (the safety limit).
Status read_max_in_flight(const RawArrival& raw, Arrival& a) {
  if (!raw.max_in_flight) return ok_status();
  if (*raw.max_in_flight == 0u) return arrival_error("arrival.maxInFlight must be at least 1");
  a.max_in_flight = *raw.max_in_flight;
  // Records that the cap came from the job, so that it can be told from the default.
  a.max_in_flight_given = true;
  return ok_status();
}

// A trace is its own schedule: the arrival object may only bound the requests in flight.
Expected<std::optional<Arrival>> read_trace_arrival(const std::optional<RawArrival>& raw,
                                                    std::optional<v2::Objective> objective) {
  // A missing objective differs from Rate too, so a trace job has to name it.
  if (objective != v2::Objective::Rate) {
    return arrival_error(
        "workload.format \"trace\" or \"mooncake\" is replayed at its timestamps and needs "
        "\"objective\": \"rate\" (the flag --objective rate)");
  }
  Arrival a;
  a.trace = true;
  if (!raw) return std::optional(std::move(a));
  // Each entry pairs whether a field was given, in either of its forms for rates, with the name
  // for the message; the first one given is reported.
  const std::pair<bool, const char*> schedule_fields[] = {
      {raw->rates || raw->rates_text, "rates"},
      {raw->process.has_value(), "process"},
      {raw->burstiness.has_value(), "burstiness"},
      {raw->requests.has_value(), "requests"}};
  for (const auto& [given, name] : schedule_fields) {
    if (given) {
      return arrival_error(std::string("arrival.") + name +
                           " does not apply to a trace workload: the trace is the schedule (with "
                           "flags: --objective rate, no --rate)");
    }
  }
  if (Status s = read_max_in_flight(*raw, a); !s) return s.take_error();
  return std::optional(std::move(a));
}

// The arrival object against the objective, then its own fields.
Expected<std::optional<Arrival>> read_arrival(const std::optional<RawArrival>& raw,
                                              std::optional<v2::Objective> objective,
                                              bool trace) {
  // Comes first, because a trace needs no arrival object, while any other rate job without one is
  // refused below.
  if (trace) return read_trace_arrival(raw, objective);
  const bool rate = objective == v2::Objective::Rate;
  if (!raw && !rate) return std::optional<Arrival>{};
  if (!raw) return arrival_error("objective 'rate' needs an arrival object");
  if (!rate) return arrival_error("arrival is only for objective 'rate'");
  Arrival a;
  Expected<std::vector<double>> rates = read_rates(*raw);
  if (!rates) return rates.take_error();
  a.rates = std::move(rates).value();
  if (raw->process) {
    const auto process = arrival::parse_process(*raw->process);
    if (!process) return arrival_error("unknown arrival.process '" + *raw->process + "'");
    a.process = *process;
  }
  if (raw->burstiness) {
    // Tests the process settled just above, so the process has to be read first; without one
    // given, Arrival's default decides.
    if (a.process != arrival::Process::Gamma) {
      return arrival_error("arrival.burstiness is only for process 'gamma'");
    }
    if (!(*raw->burstiness >= MIN_BURSTINESS && *raw->burstiness <= MAX_BURSTINESS)) {
      return arrival_error("arrival.burstiness must be from " + number_text(MIN_BURSTINESS) +
                           " to " + number_text(MAX_BURSTINESS));
    }
    a.burstiness = *raw->burstiness;
  }
  if (raw->requests && (*raw->requests == 0u || *raw->requests > MAX_RATE_REQUESTS)) {
    return arrival_error("arrival.requests must be from 1 to " +
                         std::to_string(MAX_RATE_REQUESTS));
  }
  a.requests = raw->requests;
  // Without arrival.requests, or with the empty list of a sweep, there is no length to check and
  // the loop does not run.
  for (std::size_t i = 0; a.requests && i < a.rates.size(); ++i) {
    // n requests have n - 1 gaps: 601 requests at 2 per second last 600 / 2 = 300 s. The count is
    // at least 1 by now, so the unsigned subtraction cannot wrap.
    const double seconds = (*a.requests - 1) / a.rates[i];
    if (seconds > MAX_RATE_POINT_SECONDS) {
      return arrival_error("arrival.rates[" + std::to_string(i) + "] spreads " +
                           std::to_string(*a.requests) + " arrival.requests over " +
                           number_text(std::round(seconds)) + " s; a rate point lasts at most " +
                           number_text(MAX_RATE_POINT_SECONDS) + " s");
    }
  }
  if (Status s = read_max_in_flight(*raw, a); !s) return s.take_error();
  return std::optional(std::move(a));
}

// Explicit points and their size: whole numbers in range, and concurrencies only where the
// points are closed loops.
Status check_points(const RawJob& raw, std::optional<v2::Objective> objective) {
  // A list left out is fine and one given but empty is an error, so an empty Job::concurrencies
  // later means that none was given.
  if (raw.concurrencies) {
    if (raw.concurrencies->empty()) return BenchError::job_invalid("concurrencies is empty");
    if (objective == v2::Objective::Rate) {
      return BenchError::job_invalid(
          "concurrencies applies to the closed-loop objectives, not to rate (use arrival.rates)");
    }
    for (std::size_t i = 0; i < raw.concurrencies->size(); ++i) {
      const std::uint32_t c = (*raw.concurrencies)[i];
      if (c < 1 || c > MAX_CONCURRENCY) {
        return BenchError::job_invalid("concurrencies[" + std::to_string(i) +
                                       "] must be a whole number from 1 to " +
                                       std::to_string(MAX_CONCURRENCY));
      }
    }
  }
  // Applies whatever the objective, rate included, unlike the concurrencies above.
  if (raw.requests_per_point &&
      (*raw.requests_per_point < 1 || *raw.requests_per_point > MAX_REQUESTS_PER_POINT)) {
    return BenchError::job_invalid("requestsPerPoint must be a whole number from 1 to " +
                                   std::to_string(MAX_REQUESTS_PER_POINT));
  }
  return ok_status();
}

}  // namespace

Expected<Job> Job::parse_json(std::string_view text, bool trace_workload, const EnvLookup& env) {
  Expected<RawJob> raw = parse_raw(text);
  if (!raw) return raw.take_error();
  Expected<Job> job = from_raw(std::move(raw).value(), trace_workload);
  if (!job) return job;
  Expected<RequestExtras> extras = read_request_extras(text, env);
  if (!extras) return extras.take_error();
  job->request = std::move(extras).value();
  // Gets the job with its request extras already in place; read_engine_metrics_fields below gets
  // the base URL without its trailing slashes and /v1.
  Expected<std::optional<Shard>> shard = read_shard(text, *job, env);
  if (!shard) return shard.take_error();
  job->shard = std::move(shard).value();
  Expected<EngineMetricsFields> metrics = read_engine_metrics_fields(text, job->base_url);
  if (!metrics) return metrics.take_error();
  job->engine_metrics = std::move(metrics).value();
  return job;
}

// The checks read `raw` by reference and so stand before the moves into the job; check_points can
// follow the move of the base URL because it reads only the points and their size.
Expected<Job> Job::from_raw(RawJob raw, bool trace_workload) {
  // A job that names no suite is accepted.
  if (raw.suite && !suite_supported(*raw.suite)) {
    return BenchError::unsupported_suite(std::move(*raw.suite));
  }
  const std::optional<v2::LoadProfile> profile = v2::parse_profile(raw.profile);
  if (!profile) return BenchError::job_invalid("unknown profile '" + raw.profile + "'");
  Expected<std::optional<v2::Objective>> objective = read_objective(raw.objective);
  if (!objective) return objective.take_error();
  if (raw.base_url.empty()) return BenchError::job_invalid("baseUrl is empty");
  // 0 is read as 1 and not refused.
  const std::uint32_t max_parallel = raw.max_parallel == 0 ? 1 : raw.max_parallel;
  Expected<std::optional<Arrival>> arrival = read_arrival(raw.arrival, *objective, trace_workload);
  if (!arrival) return arrival.take_error();

  std::string base_url = std::move(raw.base_url);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    // The URL may hold a user name and password, so it goes through without_credentials before it
    // is quoted.
    return BenchError::job_invalid("baseUrl must begin with http:// or https://, not '" +
                                   console::without_credentials(base_url) + "'");
  }
  // The form most OpenAI clients take: the API root. The harness adds /v1/... itself.
  bool api_root = false;
  // Cut so that requests do not go to /v1/v1/...; `api_root` keeps the fact that the ending was
  // there for base_url_was_api_root.
  if (base_url.ends_with("/v1")) {
    base_url.resize(base_url.size() - 3);
    while (base_url.back() == '/') base_url.pop_back();
    api_root = true;
  }
  if (Status s = check_points(raw, *objective); !s) return s.take_error();

  Job job;
  job.base_url = std::move(base_url);
  job.model = std::move(raw.model);
  job.profile = *profile;
  job.objective = *objective;
  job.pruning = std::move(raw.pruning);
  job.max_parallel = max_parallel;
  job.gpu_ids = std::move(raw.gpu_ids);
  job.corpus_dir = std::move(raw.corpus_dir);
  job.locked_clock_mhz = raw.locked_clock_mhz;
  job.cpu_physical_cores = raw.cpu_physical_cores;
  job.pcie_new_errors = raw.pcie_new_errors;
  job.pcie_min_gen = raw.pcie_min_gen;
  job.pcie_min_width = raw.pcie_min_width;
  job.pcie_bandwidth_gbps = raw.pcie_bandwidth_gbps;
  job.concurrencies = raw.concurrencies.value_or(std::vector<std::uint32_t>{});
  job.requests_per_point = raw.requests_per_point;
  job.profile_defaulted = raw.profile_defaulted;
  job.unknown_keys = std::move(raw.unknown_keys);
  job.base_url_was_api_root = api_root;
  job.arrival = std::move(arrival).value();
  return job;
}

}  // namespace tavrin::job
