// The job file: what to measure and the hardware state the caller asserts.
//
// A job text is read strictly into a `RawJob` (one JSON object; listed keys typed, unknown keys
// ignored, listed keys at most once), then validated and normalised into a `Job`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrival/arrival.h"
#include "jsonval/jsonval.h"
#include "error/error.h"
#include "suite/v2/suite.h"

namespace tavrin::job {

// The "pruning" object: bars keyed by bar-metric name, integer incumbents keyed by name.
struct RawPruning {
  double margin = 0.0;                             // "margin", required
  std::map<std::string, double> bars;              // "bars", default empty
  std::map<std::string, std::int64_t> incumbents;  // "incumbents", default empty
  bool operator==(const RawPruning&) const = default;
};

// The "arrival" object as read: how a rate point sends its requests. Absent and null read the
// same. "rates" is an array of numbers or a text; which text is allowed is decided later.
struct RawArrival {
  std::optional<std::vector<double>> rates;    // "rates" given as an array
  std::optional<std::string> rates_text;       // "rates" given as a text ("sweep")
  std::optional<std::string> process;          // "process"
  std::optional<double> burstiness;            // "burstiness"
  std::optional<std::uint32_t> requests;       // "requests"
  std::optional<std::uint32_t> max_in_flight;  // "maxInFlight"
  bool operator==(const RawArrival&) const = default;
};

// A key the job reader does not know (ignored), with the known key nearest to it, if close.
struct UnknownKey {
  std::string name;                    // "maxParalel", "arrival.rate"
  std::optional<std::string> nearest;  // "maxParallel"
  bool operator==(const UnknownKey&) const = default;
};

// The job file as read, before validation. Absent and null read the same.
struct RawJob {
  std::string base_url;                             // "baseUrl", required
  std::string model;                                // "model", required
  std::string profile;                              // "profile", required
  std::optional<std::string> objective;             // "objective"
  std::optional<RawPruning> pruning;                // "pruning"
  std::uint32_t max_parallel = 4;                   // "maxParallel"
  std::vector<std::uint32_t> gpu_ids;               // "gpuIds"
  std::optional<std::string> suite;                 // "suite"
  std::optional<std::string> corpus_dir;            // "corpusDir"
  std::optional<double> locked_clock_mhz;           // "lockedClockMhz", MHz
  std::optional<std::uint32_t> cpu_physical_cores;  // "cpuPhysicalCores"
  std::optional<std::uint32_t> pcie_new_errors;     // "pcieNewErrors"
  std::optional<std::uint32_t> pcie_min_gen;        // "pcieMinGen"
  std::optional<std::uint32_t> pcie_min_width;      // "pcieMinWidth"
  std::optional<double> pcie_bandwidth_gbps;        // "pcieBandwidthGbps", GB/s
  std::optional<RawArrival> arrival;                // "arrival"
  std::optional<std::vector<std::uint32_t>> concurrencies;  // "concurrencies"
  std::optional<std::uint32_t> requests_per_point;          // "requestsPerPoint"
  bool profile_defaulted = false;  // no "profile", but a "workload": balanced
  std::vector<UnknownKey> unknown_keys;  // in the order met
  bool operator==(const RawJob&) const = default;
};

// How deeply a job text may nest objects and arrays, the job object counting as the first
// level: deep enough for any engine's request options, shallow enough that no reader, copy or
// printer of a value ever runs out of stack or prints a text many times the file's size.
inline constexpr std::size_t MAX_JOB_DEPTH = 64;
// Checks the bound above on the whole text, before any value of it is built. Failure: a
// JobInvalid error naming the job's key whose value nests too deep, with the line and column.
// Text that is not JSON passes (the job reader says what is wrong with it).
Status check_depth(std::string_view text);

// Reads `text` as exactly one JSON object into a RawJob, after check_depth. Failure: a JobJson
// error whose text is the problem followed by " at line L column C" (1-based line, byte column
// of the last byte read when the problem was found).
Expected<RawJob> parse_raw(std::string_view text);

// Bounds of the arrival object, so that a schedule fits the clock and the memory: a rate
// within [MIN_RATE, MAX_RATE] requests per second, a gamma shape within [MIN_BURSTINESS,
// MAX_BURSTINESS], at most MAX_RATE_REQUESTS requests a point, and a point whose requests
// (given) at its rate are spread over at most MAX_RATE_POINT_SECONDS.
inline constexpr double MIN_RATE = 0.01;
inline constexpr double MAX_RATE = 1e6;
inline constexpr double MIN_BURSTINESS = 0.01;
inline constexpr double MAX_BURSTINESS = 100;
inline constexpr std::uint32_t MAX_RATE_REQUESTS = 100000;
inline constexpr double MAX_RATE_POINT_SECONDS = 86400;
// Requests in flight at a rate when the job sets no "maxInFlight": a safety limit, not a cap
// below the schedule (each in flight holds a connection).
inline constexpr std::uint32_t MAX_IN_FLIGHT_DEFAULT = 10000;
// Descriptors kept free for everything but the requests in flight (the engine's metrics, the
// saved files, the terminal).
inline constexpr std::uint64_t RESERVED_FILES = 64;

// The safety limit on requests in flight of a process that may hold `open_files` descriptors:
// MAX_IN_FLIGHT_DEFAULT, or the open-file limit less RESERVED_FILES when that is lower (at
// least 1).
constexpr std::uint32_t safety_in_flight(std::uint64_t open_files) {
  const std::uint64_t room = open_files > RESERVED_FILES ? open_files - RESERVED_FILES : 1;
  return room < MAX_IN_FLIGHT_DEFAULT ? static_cast<std::uint32_t>(room) : MAX_IN_FLIGHT_DEFAULT;
}

// Open-loop load of the objective `rate`: each point sends its requests at the instants of a
// seeded arrival process.
struct Arrival {
  std::vector<double> rates;  // requests per second, each within the bounds; empty: a sweep
  arrival::Process process = arrival::Process::Poisson;
  double burstiness = 1.0;                // gamma shape; 1 for the other processes
  std::optional<std::uint32_t> requests;  // per rate point; none: sized by the rate
  // The most requests in flight, at least 1: the job's "maxInFlight" when given (the user's cap,
  // `max_in_flight_given`), else MAX_IN_FLIGHT_DEFAULT, no cap below the schedule but a safety
  // limit (which the run lowers to what its open-file limit allows).
  std::uint32_t max_in_flight = MAX_IN_FLIGHT_DEFAULT;
  bool max_in_flight_given = false;
  bool trace = false;                     // the workload's trace is the schedule (one point)

  bool sweep() const { return rates.empty() && !trace; }
};

// Members of a request body that the harness sets itself; "requestFields" may not name them.
inline constexpr std::array<std::string_view, 10> OWNED_FIELDS = {
    "model",      "prompt",     "messages",          "input",      "stream",
    "stream_options", "max_tokens", "max_output_tokens", "min_tokens", "ignore_eos"};
// Members of a request body that change what is measured, refused in "requestFields" too: each
// with what it would do to the figures.
struct MeasureField {
  std::string_view name;
  std::string_view effect;
};
inline constexpr std::array<MeasureField, 8> MEASURE_FIELDS = {{
    {"n", "asks for several choices per request"},
    {"best_of", "makes the engine generate several sequences per request"},
    {"use_beam_search", "makes the engine generate several sequences per request"},
    {"echo", "sends the prompt back as output"},
    {"suffix", "adds text to the prompt that the prompt's length does not count"},
    {"logprobs", "adds log-probabilities to every token, work the output counts do not show"},
    {"top_logprobs", "adds log-probabilities to every token, work the output counts do not show"},
    {"max_completion_tokens", "is a second length limit beside the harness's own"},
}};
// Headers that the transport writes itself; "requestHeaders" may not name them (any case).
inline constexpr std::array<std::string_view, 6> OWNED_HEADERS = {
    "Authorization", "Content-Type", "Content-Length", "Host", "Transfer-Encoding", "Connection"};

// Headers that the Messages API's requests carry from the harness itself (the API's version,
// the key); "requestHeaders" may not name them (any case) when "workload"."api" is "messages".
inline constexpr std::array<std::string_view, 2> MESSAGES_OWNED_HEADERS = {"anthropic-version",
                                                                           "x-api-key"};

// What the job adds to every request: the engine's own body fields ("requestFields", an
// object merged into every body) and HTTP headers ("requestHeaders", name to value, in byte
// order of the names). Both are part of the workload's identity.
struct RequestExtras {
  jsonval::Json fields = jsonval::Json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  bool empty() const { return fields.empty() && headers.empty(); }
};

// The "requestFields" and "requestHeaders" members of a job text (a JSON object). Errors
// (JobInvalid) name the member: "requestFields.max_tokens is set by the harness", a field of
// MEASURE_FIELDS with its effect, a header name that is not an HTTP token, a value with a line
// break. A header value is a string, or {"env": "NAME"}: the value of the environment variable
// NAME (so that a Kubernetes Secret can hold it), refused by name when NAME is not set.
// Variables are read from the process.
Expected<RequestExtras> read_request_extras(std::string_view text);

struct Job;

// One client's share of a rate load sent by several ("shard"): every client draws the same
// schedule from the same epoch and sends the requests whose index is `index` modulo `count`.
struct Shard {
  std::uint32_t index = 0;  // "index", or the value of the variable "indexEnv" names
  std::uint32_t count = 1;  // "count"
  std::chrono::system_clock::time_point start_at;  // "startAt": the epoch, on the wall clock
  std::string start_at_text;                       // "startAt" as written
  std::optional<std::string> index_env;            // "indexEnv" when the index came from it
  bool operator==(const Shard&) const = default;
};

inline constexpr std::uint32_t MAX_SHARDS = 1024;

// "2026-05-01T12:00:00Z", "2026-05-01T14:00:00.25+02:00": an RFC 3339 date-time with its
// offset, to the nanosecond. None when the text is not one, or when its year is one the clock's
// 64-bit nanoseconds cannot reach (before 1678, after 2261).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// The instant as "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" (UTC, nine decimals).
std::string rfc3339_ns(std::chrono::system_clock::time_point at);

// Looks up an environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// read_request_extras with the variables looked up by `env`.
Expected<RequestExtras> read_request_extras(std::string_view text, const EnvLookup& env);

// The "shard" member of a job text, checked against the validated job: objective `rate` with
// explicit rates or a trace (a sweep is refused), "count" from 1 to MAX_SHARDS, exactly one of
// "index" (below count) and "indexEnv" (a variable holding a whole number below count),
// "startAt" an RFC 3339 instant. Errors (JobInvalid) name the field. None without "shard".
Expected<std::optional<Shard>> read_shard(std::string_view text, const Job& job,
                                          const EnvLookup& env = process_env);
// How the engine's own metrics are sampled during the points: "metricsIntervalMs" (a whole
// number of ms, 0 turns the sampler off) and "metricsUrls" (the Prometheus endpoints, one per
// replica behind a balancer; not given: the /metrics of the base URL).
inline constexpr std::uint32_t DEFAULT_METRICS_INTERVAL_MS = 500;
inline constexpr std::uint32_t MAX_METRICS_INTERVAL_MS = 3600000;
struct EngineMetricsFields {
  std::uint32_t interval_ms = DEFAULT_METRICS_INTERVAL_MS;
  std::vector<std::string> urls;  // empty until the job is read; then at least one
  // "metricsCredentials": "same-origin" (false, the default): the key and the requestHeaders
  // go only to the metrics URLs of baseUrl's origin (scheme, host, port); "include" (true):
  // to every metrics URL.
  bool credentials_everywhere = false;
  bool operator==(const EngineMetricsFields&) const = default;
};

// The "metricsIntervalMs", "metricsUrls" and "metricsCredentials" members of a job text (a
// JSON object); `base_url` (trimmed) gives the default endpoint. Errors (JobInvalid) name the
// member: an interval that is not a whole number within [0, MAX_METRICS_INTERVAL_MS], a list
// that is empty or holds anything but http:// or https:// URLs, a credentials value other than
// "same-origin" or "include".
Expected<EngineMetricsFields> read_engine_metrics_fields(std::string_view text,
                                                         std::string_view base_url);

// Bounds of the explicit points a job may ask for.
inline constexpr std::uint32_t MAX_CONCURRENCY = 65536;
inline constexpr std::uint32_t MAX_REQUESTS_PER_POINT = 100000;

// The validated job. Only `corpus_dir` may change afterwards (the command-line override).
struct Job {
  std::string base_url;  // no trailing '/'
  std::string model;
  suite::v2::LoadProfile profile = suite::v2::LoadProfile::Balanced;
  std::optional<suite::v2::Objective> objective;
  std::optional<RawPruning> pruning;
  std::uint32_t max_parallel = 4;  // at least 1
  std::vector<std::uint32_t> gpu_ids;
  std::optional<std::string> corpus_dir;
  // Hardware state asserted by the caller, carried unchanged into the environment evidence.
  std::optional<double> locked_clock_mhz;
  std::optional<std::uint32_t> cpu_physical_cores;
  std::optional<std::uint32_t> pcie_new_errors;
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
  std::optional<Arrival> arrival;  // present exactly when the objective is `rate`
  RequestExtras request;           // empty unless the job gives them
  std::optional<Shard> shard;      // one client of several sending one rate load
  // Closed-loop points to measure, in this order, with no search around them; empty: the
  // objective's ladder.
  std::vector<std::uint32_t> concurrencies;
  std::optional<std::uint32_t> requests_per_point;  // none: sized by the point's duration
  EngineMetricsFields engine_metrics;               // the sampler of the engine's /metrics
  bool profile_defaulted = false;
  std::vector<UnknownKey> unknown_keys;
  bool base_url_was_api_root = false;  // "baseUrl" ended in "/v1", taken off

  // parse_raw, then from_raw, then the request extras and the shard (its indexEnv looked up
  // with `env`).
  static Expected<Job> parse_json(std::string_view text, bool trace_workload = false,
                                  const EnvLookup& env = process_env);
  // Checks in order, first failure wins: suite (UnsupportedSuite), profile, objective, empty
  // base URL, then the arrival object against the objective and its own fields (JobInvalid,
  // each message naming the field). Then trims trailing '/' and raises max_parallel 0 to 1.
  // With `trace_workload` (the job's workload is a timed trace) the objective must be `rate`
  // and the arrival object, which may be absent, gives at most `maxInFlight`.
  static Expected<Job> from_raw(RawJob raw, bool trace_workload = false);
};

}  // namespace tavrin::job
