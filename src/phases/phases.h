// The benchmark itself: warm-up, probe, disqualification, the concurrency ladder with its
// plateau, engine-failure and dominance stops, the bisection, repeat and capacity phases, and
// the one result line. Also the small operations the phases are built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "engine_metrics/sampler.h"
#include "env_validity/env_validity.h"
#include "error/error.h"
#include "client/http_client.h"
#include "generator/point.h"
#include "stream/sample.h"
#include "job/job.h"
#include "jsonval/jsonval.h"
#include "ladder/capacity.h"
#include "ladder/ladder.h"
#include "power/monitor.h"
#include "power/sampler.h"
#include "protocol/emitter.h"
#include "workload/workload.h"

namespace tavrin::phases {

// The kind of result line a successful run wrote.
enum class PhaseOutcome { Completed, Disqualified, Dominated };

// Watches the points of a run as they are measured, on the driver's thread: what a person
// sees of a run and what is saved of it. Every measured point is announced before it runs and
// handed over, with its samples, just before its point line is written.
class PointObserver {
 public:
  virtual ~PointObserver() = default;
  // A point of `num_prompts` requests at `concurrency` is about to run; the counters returned
  // (or null) are counted up while it runs and must stay valid until point_measured.
  virtual generator::PointProgress* point_starting(std::uint32_t concurrency,
                                                   std::uint32_t num_prompts) = 0;
  // The point just measured, its samples in completion order with their origins (origins[i]
  // of samples[i]) and how busy the client's busiest event loop was meanwhile (0 ... 1; none
  // when the point does not tell, see generator::judged_client_busy).
  virtual void point_measured(const ladder::LadderPoint& point,
                              std::span<const stream::RequestSample> samples,
                              std::span<const generator::SampleOrigin> origins,
                              std::optional<double> client_busy) = 0;
};

// What every phase borrows for the whole run.
struct RunContext {
  const job::Job& job;
  const workload::Workload& workload;
  const power::RunMonitor& monitor;
  const protocol::Emitter& emitter;
  client::HttpClient& client;
  PointObserver* observer = nullptr;
  // With the job's shard: its startAt on this host's monotonic clock, mapped once at start.
  std::optional<stream::Clock::time_point> shard_epoch;
  engine_metrics::Sampler* engine_metrics = nullptr;  // none: the engine's metrics are not read
  // Whether the engine's prefix-cache hits on prompts meant to be distinct were said (once a run).
  mutable bool prefix_cache_said = false;
};

// While it lives, the engine's metrics (if the context reads them) are read as the point's at
// `place`.
class EngineMetricsScope {
 public:
  EngineMetricsScope(const RunContext& ctx, engine_metrics::Place place);
  ~EngineMetricsScope();
  EngineMetricsScope(const EngineMetricsScope&) = delete;
  EngineMetricsScope& operator=(const EngineMetricsScope&) = delete;

 private:
  engine_metrics::Sampler* sampler_;
};

// --- Point measurement and emission ---------------------------------------------------------

// Requests for a point at `concurrency`: sized to the target duration, capped by the corpus
// (a workload of the user's own: by the pool size, its entries cycled).
std::uint32_t point_prompts(const RunContext& ctx, std::uint32_t concurrency,
                            double request_seconds);
// Whether the point's statistics show at least one completed request.
bool completed_any(const ladder::LadderPoint& point);
// Whether the point counts as a failure of the engine: it completed nothing, or the engine
// stopped answering during it (there is nothing more to measure).
bool engine_failed(const ladder::LadderPoint& point);

// Runs one point and reads the power drawn over [before preparation, after reduction]; tells
// the context's observer, if any, and reads the engine's metrics while its requests run, placed
// at `phase` (its point line's). A point during which the engine stopped answering says so on
// standard error.
ladder::LadderPoint measure_point(const RunContext& ctx, std::uint32_t concurrency,
                                  std::uint32_t num_prompts, bool bisection,
                                  std::string_view phase);
// Adds what a workload of the user's own can tell about the point (workload::point_figures) to
// its statistics; nothing for the corpus.
void add_workload_figures(const RunContext& ctx,
                          std::span<const generator::PreparedRequest> requests,
                          const generator::PointRun& run, jsonval::Json& stats);
// The point of a run that has just ended (power read from `t0` to now); tells the observer.
ladder::LadderPoint finish_point(const RunContext& ctx, power::Clock::time_point t0,
                                 const generator::PointRun& run, jsonval::Json stats,
                                 std::uint32_t concurrency, std::uint32_t num_prompts,
                                 bool bisection);
// The Engine error of a run whose first `kind` ("ladder", "rate") point completed nothing or
// during which the engine stopped answering.
BenchError first_point_failed(std::string_view kind, const ladder::LadderPoint& point);
// The nine-key "summary" of a point line.
jsonval::Json point_payload(const ladder::LadderPoint& point);
void emit_point(const protocol::Emitter& emitter, std::string_view phase,
                const ladder::LadderPoint& point);
// point_throughput of the first point at `concurrency`.
std::optional<double> throughput_at(std::span<const ladder::LadderPoint> points,
                                    std::uint32_t concurrency);
// True when a point's throughput reaches 0.95 (1 - ladder_plateau_gain) of the throughput at
// the maximum concurrency; false when either is absent, NaN, or the maximum's is not above 0.
bool is_plateau(std::optional<double> throughput, std::optional<double> t_max);
// The job's declared environment, the points' short stops (absent without points) and every
// throttle reading recorded so far.
env_validity::EnvEvidence env_evidence(const job::Job& job, const power::RunMonitor& monitor,
                                       std::span<const ladder::LadderPoint> points);

// --- Pruning --------------------------------------------------------------------------------

// Dominated when every bar is out of reach of its optimistic bound by more than the margin;
// reports the bar missed by the largest factor. Nothing without bars, with an unknown bar name
// or with a bar that cannot be bounded yet.
std::optional<ladder::PruningOutcome> pruning_check(const job::Job& job,
                                                    std::span<const ladder::LadderPoint> points,
                                                    std::uint32_t max_parallel);
// Writes the "dominated" result line.
PhaseOutcome emit_dominated(const RunContext& ctx, const stream::ProbeOutcome& probe,
                            std::span<const ladder::LadderPoint> points,
                            const ladder::V4Measures& measures,
                            const ladder::PruningOutcome& outcome);

// --- Search phases --------------------------------------------------------------------------

// A duration for a diagnostic line: seconds with one decimal and the unit ("120.0 s").
std::string seconds_text(std::chrono::nanoseconds d);

// Each capacity GET must be complete within this time (Prometheus's own scrape timeout) ...
inline constexpr std::chrono::milliseconds CAPACITY_GET_LIMIT = std::chrono::seconds(10);
// ... and its body within this size; vLLM's metrics text is well under a megabyte.
inline constexpr std::size_t CAPACITY_BODY_LIMIT = std::size_t{8} << 20;
// Replaces CAPACITY_GET_LIMIT when set to a whole number of milliseconds above 0 (for tests).
inline constexpr const char* CAPACITY_GET_LIMIT_ENV = "TAVRIN_CAPACITY_GET_MS";

// GET /metrics then GET /v1/models (status not looked at, bodies decoded as lossy UTF-8), each
// within CAPACITY_GET_LIMIT and CAPACITY_BODY_LIMIT. An endpoint that cannot be reached, or
// that does not answer within those bounds, leaves its inputs absent, with one line on
// standard error.
ladder::CapacityInputs read_capacity_inputs(client::HttpClient& client,
                                            std::string_view base_url);
// The line that warns of a job's model missing from the engine's list (`listed`, the ids of
// GET /v1/models), or none when it is listed. A server that ignores the name answers as if it
// were right, so this is a warning, not an error. Each id shown is quoted, cleared of `key` (a
// gateway may list what it was sent) and cut to 100 bytes.
std::optional<std::string> unlisted_model_notice(std::string_view model,
                                                 const std::vector<std::string>& listed,
                                                 std::string_view key = {});
// GET /v1/models once (within the capacity phase's bounds) and write unlisted_model_notice to
// standard error. Says nothing when the list cannot be read.
void check_model_listed(client::HttpClient& client, std::string_view base_url,
                        std::string_view model);

// Bisection, repeats and capacity, in that order; they add to `points` and `measures`.
void run_search_phases(const RunContext& ctx, std::vector<ladder::LadderPoint>& points,
                       ladder::V4Measures& measures, double request_seconds);

// --- Open-loop (rate) phases ---------------------------------------------------------------

// Runs one rate point of the job's arrival settings at `rate` requests per second: its
// schedule is drawn with the seed of the run's `index`-th rate point, its statistics are the
// point statistics plus the open-loop view (generator::reduce_schedule). The point's
// concurrency is the arrival's maxInFlight; its engine metrics are placed at `phase` and `rate`.
// With `shard`, the client sends only its share of the schedule (shard_offsets), from the
// shard's first instant, with at most shard_max_in_flight requests in flight; its requests keep
// their index in the whole schedule.
struct ShardPlan {
  std::uint32_t index = 0;
  std::uint32_t count = 1;
  stream::Clock::time_point first_instant;  // of the point's schedule, monotonic clock
};
ladder::LadderPoint measure_rate_point(const RunContext& ctx, double rate, std::uint32_t index,
                                       bool bisection, std::string_view phase,
                                       const ShardPlan* shard = nullptr);

// Between the end of one point's schedule and the first instant of the next, every shard
// leaves this long for its requests in flight to finish: the next point's instants are then
// known to all without a word between them. A client still busy then starts late, and its send
// lag says so.
inline constexpr std::chrono::seconds SHARD_POINT_GAP{5};
// A client's share of a schedule of `n` requests: indexes index, index + count, ... (pure).
std::vector<std::uint32_t> shard_requests(std::size_t n, std::uint32_t index, std::uint32_t count);
// The most requests in flight for one of `count` clients: maxInFlight split among them,
// rounded up (pure).
std::uint32_t shard_max_in_flight(std::uint32_t max_in_flight, std::uint32_t count);
// A rate point line: the closed-loop summary plus "send_lag_ms", "queue_wait_ms", "waited",
// "ttft_from_schedule_ms", "e2e_from_schedule_ms", "client_behind" and "host", with
// "offered_rps", "scheduled_rps", "achieved_rps" and "schedule_spread_rps" at the top level.
void emit_rate_point(const protocol::Emitter& emitter, std::string_view phase,
                     const ladder::LadderPoint& point);
// Everything after the probe for objective `rate`: for a sweep, closed-loop points at 1 and
// maxParallel (phase "ladder") that bound the rates; the rate points (phase "rate"); for a
// sweep, the rate bisection and the repeats of its result; then the "ok" result line. An engine
// that stops answering during a point ends the series there ("truncated": "engine_failed"), as
// it ends the ladder; during the first point it is an Engine error.
Expected<PhaseOutcome> run_rate(const RunContext& ctx, const stream::ProbeOutcome& probe,
                                double request_seconds);

// How busy the machine and this process were over a rate point, from its start: "host" of
// the point's statistics, {"load_1m": the 1-minute load average at the end, "processors":
// online processors, "process_cpu": this process's CPU time over the wall time, in
// processors}; members null where the system does not say.
class HostUsage {
 public:
  HostUsage();
  jsonval::Json since_start() const;

 private:
  double cpu_s_ = 0.0;
  std::chrono::steady_clock::time_point wall_;
};

// The schedule's own spread of a rate point of `requests` at `rate` under the job's arrival
// process (ladder::schedule_spread_rps); none for a trace, whose instants are not drawn.
std::optional<double> schedule_spread(const job::Arrival& arrival, double rate,
                                      std::uint32_t requests);

// The notices of a finished rate series on standard error: where the SLO edge lies when the
// rates tried did not bracket it, and the points with too few requests for the step between
// rates. `rate_points` excludes repeats.
void rate_series_notices(std::span<const ladder::LadderPoint> rate_points);

// --- Drivers --------------------------------------------------------------------------------

// The whole benchmark. Errors: the probe's own error, or an Engine error when the first
// ladder point completes nothing. Every line written stays written.
Expected<PhaseOutcome> run_inner(const RunContext& ctx);

// Starts the monitor over `sampler`, runs run_inner, and stops the monitor before the
// outcome is looked at, whatever it is. With `engine`, the engine's metrics are read once
// before the run ("before"), during its points, and once after it ("after").
Expected<PhaseOutcome> run(const job::Job& job, const workload::Workload& workload,
                           std::shared_ptr<const power::GpuSampler> sampler,
                           const protocol::Emitter& emitter, client::HttpClient& client,
                           std::chrono::steady_clock::duration period = std::chrono::seconds(2),
                           PointObserver* observer = nullptr,
                           std::optional<stream::Clock::time_point> shard_epoch = {},
                           engine_metrics::Sampler* engine = nullptr);

}  // namespace tavrin::phases
