// The job's fields of the engine metrics sampler.

#include "job/job.h"

namespace tavrin::job {

namespace {

using jsonval::Json;

// An absent or null member leaves `out` untouched, so the struct's default of 500 ms stands.
Status read_interval(const Json& job, EngineMetricsFields& out) {
  const auto it = job.find("metricsIntervalMs");
  if (it == job.end() || it->is_null()) return ok_status();
  // The type test comes first, since get would convert a float: 500.0 is refused, not rounded. An
  // unsigned value beyond the int64 range wraps to a negative one, so the lower bound refuses it
  // too.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > MAX_METRICS_INTERVAL_MS) {
    return BenchError::job_invalid("metricsIntervalMs must be a whole number of milliseconds from "
                                   "0 (off) to " + std::to_string(MAX_METRICS_INTERVAL_MS));
  }
  // The range check above makes this narrowing lossless.
  out.interval_ms = static_cast<std::uint32_t>(it->get<std::int64_t>());
  return ok_status();
}

Status read_urls(const Json& job, EngineMetricsFields& out) {
  const auto it = job.find("metricsUrls");
  if (it == job.end() || it->is_null()) return ok_status();
  // An explicit empty list is an error, so that empty `urls` later can only mean the member was
  // absent or null.
  if (!it->is_array() || it->empty()) {
    return BenchError::job_invalid("metricsUrls must be a list of one or more URLs");
  }
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& url = (*it)[i];
    const std::string field = "metricsUrls[" + std::to_string(i) + "]";
    if (!url.is_string()) return BenchError::job_invalid(field + " must be a string");
    const std::string& text = url.get_ref<const std::string&>();
    if (!text.starts_with("http://") && !text.starts_with("https://")) {
      return BenchError::job_invalid(field + " must begin with http:// or https://");
    }
    // URLs keep the job's order; a later bad entry leaves earlier ones in `out`, which the caller
    // drops with the error.
    out.urls.push_back(text);
  }
  return ok_status();
}

Status read_credentials(const Json& job, EngineMetricsFields& out) {
  const auto it = job.find("metricsCredentials");
  if (it == job.end() || it->is_null()) return ok_status();
  // A value that is not a string compares unequal to both and ends in the error below.
  if (*it == "same-origin" || *it == "include") {
    out.credentials_everywhere = *it == "include";
    return ok_status();
  }
  return BenchError::job_invalid(
      "metricsCredentials must be \"same-origin\" (the key and requestHeaders go only to "
      "metrics URLs of baseUrl's origin) or \"include\" (to every metrics URL)");
}

}  // namespace

Expected<EngineMetricsFields> read_engine_metrics_fields(std::string_view text,
                                                         std::string_view base_url) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // defaults are returned without an error.
  const Json job = Json::parse(text, nullptr, false);
  EngineMetricsFields out;
  if (job.is_object()) {
    if (Status s = read_interval(job, out); !s) return s.take_error();
    if (Status s = read_urls(job, out); !s) return s.take_error();
    if (Status s = read_credentials(job, out); !s) return s.take_error();
  }
  // Runs after read_urls, so given URLs replace the default endpoint rather than add to it. A
  // trailing slash left on `base_url` would give "//metrics".
  if (out.urls.empty()) out.urls.push_back(std::string(base_url) + "/metrics");
  return out;
}

}  // namespace tavrin::job
