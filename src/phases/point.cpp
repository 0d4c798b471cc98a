/*
 * Measures one load point and turns it into a LadderPoint, then offers the readings other phases
 * take from such points. measure_point prepares the requests, runs them while an
 * EngineMetricsScope is open, reduces the samples to a Json of stats and hands over to
 * finish_point, where rate points join the same path. The scope has to close before finish_point,
 * because the prefix cache share is read there from the sampler's latest point. The stats object
 * travels along, gains keys at each step and ends up inside the point.
 */
#include "generator/point.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <limits>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "figures/figures.h"
#include "generator/point_stats.h"
#include "generator/wait_limits.h"
#include "phases/phases.h"
#include "saved_run/format.h"
#include "suite/v2/suite.h"

namespace tavrin::phases {

using jsonval::Json;
using ladder::LadderPoint;

// A count given in the job is returned as it is, without a look at the pool. Otherwise the pool is
// the size of the corpus or POOL_SIZE, and request_seconds lets the ladder fit the count to the
// target duration of a point.
std::uint32_t point_prompts(const RunContext& ctx, std::uint32_t concurrency,
                            double request_seconds) {
  if (ctx.job.requests_per_point) return *ctx.job.requests_per_point;
  const std::uint32_t pool = ctx.workload.corpus()
                                 ? static_cast<std::uint32_t>(ctx.workload.size())
                                 : workload::POOL_SIZE;
  const auto n = ladder::prompts_for_point(concurrency, true, pool, request_seconds,
                                           suite::v2::kLadderPointTargetSeconds);
  return static_cast<std::uint32_t>(n);  // at most 2000
}

namespace {

// A duration in whole seconds when it is one ("180 s"), else with one decimal ("1.5 s").
std::string window_text(std::chrono::nanoseconds d) {
  // The remainder is taken in nanoseconds: 1.5 s leaves 500,000,000 and goes on to seconds_text,
  // 180 s leaves 0 and prints as an integer.
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds(0)) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  }
  return seconds_text(d);
}

}  // namespace

// Stats without a "completed" number count as nothing completed, so engine_failed treats such a
// point as failed.
bool completed_any(const LadderPoint& point) {
  const auto completed = jsonval::num(point.stats, "completed");
  return completed && *completed > 0;
}

namespace {

// The engine's prompt tokens of the completed requests per second, alone and with their output
// tokens; null when a completed request has no prompt count (the engine gave no usage).
void add_prompt_rates(const generator::PointRun& run, Json& stats) {
  std::uint64_t prompt = 0, output = 0;
  bool counted = true;
  for (const stream::RequestSample& s : run.samples) {
    if (!s.completed) continue;
    // One completed request without a count clears the flag for the whole point. Both rates then
    // become null, since a sum over the other requests would be too low.
    counted = counted && s.prompt_tokens.has_value();
    prompt += s.prompt_tokens.value_or(0);
    output += s.output_tokens;
  }
  const bool known = counted && run.duration_s > 0;
  const auto rate = [&](std::uint64_t tokens) {
    return known ? Json(static_cast<double>(tokens) / run.duration_s) : Json(nullptr);
  };
  stats[std::string(figures::info(figures::Figure::PromptTps).summary)] = rate(prompt);
  stats[std::string(figures::info(figures::Figure::PromptOutputTps).summary)] =
      rate(prompt + output);
}

}  // namespace

// Leaves the stats alone when the workload has a corpus. Otherwise the figures replace entries of
// the same key, and the prompt rates are written last, so they win over both.
void add_workload_figures(const RunContext& ctx,
                          std::span<const generator::PreparedRequest> requests,
                          const generator::PointRun& run, Json& stats) {
  if (ctx.workload.corpus()) return;
  const Json figures = workload::point_figures(requests, run);
  for (const auto& [key, value] : figures.items()) stats[key] = value;
  add_prompt_rates(run, stats);
}

// A point during which the engine stopped counts as failed even if some of its requests completed
// before that.
bool engine_failed(const LadderPoint& point) {
  return point.engine_stopped || !completed_any(point);
}

// Ties the sampler's point to a C++ scope: it begins here and ends in the destructor, also when
// the run leaves by an exception. Without a sampler both do nothing.
EngineMetricsScope::EngineMetricsScope(const RunContext& ctx, engine_metrics::Place place)
    : sampler_(ctx.engine_metrics) {
  if (sampler_ != nullptr) sampler_->point_begins(std::move(place));
}

EngineMetricsScope::~EngineMetricsScope() {
  if (sampler_ != nullptr) sampler_->point_ends();
}

LadderPoint measure_point(const RunContext& ctx, std::uint32_t concurrency,
                          std::uint32_t num_prompts, bool bisection, std::string_view phase) {
  generator::PointProgress* progress =
      ctx.observer ? ctx.observer->point_starting(concurrency, num_prompts) : nullptr;
  // The power window opens before the requests are prepared, so it covers that work as well as the
  // run itself.
  const auto t0 = power::Clock::now();
  const std::vector<generator::PreparedRequest> requests =
      ctx.workload.prepare(ctx.job.base_url, ctx.job.model, num_prompts);
  // The lambda is there to bound the life of the scope: point_ends runs as soon as run_prepared
  // returns, before finish_point asks the sampler for its figures.
  const generator::PointRun run = [&] {
    const EngineMetricsScope engine(ctx, {std::string(phase), concurrency, std::nullopt});
    return generator::run_prepared(ctx.client, requests, generator::ClosedLoop{concurrency},
                                   generator::point_idle_window(), progress);
  }();
  Json stats = generator::reduce_point(run.samples, num_prompts, run.duration_s);
  add_workload_figures(ctx, requests, run, stats);
  return finish_point(ctx, t0, run, std::move(stats), concurrency, num_prompts, bisection);
}

namespace {

// A workload whose prompts share no beginning: the share of their tokens the engine served from
// its prefix cache during the point ("prefix_cache_hit_rate"), and one notice in the run when
// that share is large enough to speed up its TTFT.
void note_prefix_cache(const RunContext& ctx, Json& stats) {
  if (ctx.engine_metrics == nullptr || !ctx.workload.distinct_prompts()) return;
  const std::vector<engine_metrics::PointFigures> points = ctx.engine_metrics->point_figures();
  if (points.empty()) return;
  // The last entry is taken as the point just run, which holds because finish_point follows
  // directly on the closing of that point's scope.
  const std::optional<double> rate = points.back().prefix_hit_rate();
  if (!rate) return;
  stats["prefix_cache_hit_rate"] = jsonval::round_to(*rate, 4);
  // The order of the two tests matters: the flag is set only once the share exceeds the threshold,
  // so a low share does not use up the run's single notice. The share itself is already in the
  // stats by then, for every point that has one.
  if (*rate <= saved_run::kPrefixCacheNotice || std::exchange(ctx.prefix_cache_said, true)) return;
  // Rounded to a whole percentage: a share of 0.256 prints as "26".
  char percent[16];
  std::snprintf(percent, sizeof percent, "%.0f", *rate * 100.0);
  console::write_line(std::string("[bench] the engine served ") + percent +
                      " % of prompt tokens from its cache: TTFT includes cache hits; give "
                      "another --seed or turn the engine's prefix cache off\n");
}

}  // namespace

LadderPoint finish_point(const RunContext& ctx, power::Clock::time_point t0,
                         const generator::PointRun& run, Json stats, std::uint32_t concurrency,
                         std::uint32_t num_prompts, bool bisection) {
  // Has to come before the stats are moved into the point below, as it may add a key to them.
  note_prefix_cache(ctx, stats);
  const auto t1 = power::Clock::now();
  const auto [avg, peak] = ctx.monitor.power_between(t0, t1);
  LadderPoint point;
  point.avg_power_w = avg;
  point.peak_power_w = peak;
  point.stats = std::move(stats);
  point.concurrency = concurrency;
  point.num_prompts = num_prompts;
  point.bisection = bisection;
  point.engine_stopped = run.engine_stopped;
  if (run.engine_stopped) {
    // Completes the number before it: "1 request had no response for ...", but "3 requests had no
    // response for ...".
    const std::string requests = run.unanswered == 1 ? " request had" : " requests had";
    console::write_line("[bench] the engine stopped answering: " + std::to_string(run.unanswered) +
                        requests + " no response for " +
                        window_text(generator::point_idle_window()) + "\n");
  }
  // The observer sees the finished point together with the raw samples, which the LadderPoint
  // itself does not keep.
  if (ctx.observer) {
    ctx.observer->point_measured(point, run.samples, run.origins,
                                 generator::judged_client_busy(run));
  }
  return point;
}

// The stop is tested first because such a point may still have completed requests, and "completed
// no requests" would then be untrue. Both count tables are appended for diagnosis.
BenchError first_point_failed(std::string_view kind, const LadderPoint& point) {
  const std::string what = point.engine_stopped
                               ? "the engine stopped answering during the first " +
                                     std::string(kind) + " point"
                               : "first " + std::string(kind) + " point completed no requests";
  return BenchError::engine(
      what + "; failure_counts=" +
      jsonval::dump_compact(ladder::stat_or_null(point.stats, "failure_counts")) +
      "; http_status_counts=" +
      jsonval::dump_compact(ladder::stat_or_null(point.stats, "http_status_counts")));
}

// Keys set directly are in every payload, null when the stats lack the value; the ones in `kept`
// appear only when the stats have them. emit_rate_point builds on this object and adds its
// schedule keys.
Json point_payload(const LadderPoint& point) {
  const Json& s = point.stats;
  Json payload = Json::object();
  payload["avg_power_w"] = jsonval::opt_num(point.avg_power_w);
  payload["bisection"] = point.bisection;
  payload["completed"] = jsonval::opt_num(jsonval::num(s, "completed"));
  for (figures::Figure f : {figures::Figure::TtftP50, figures::Figure::OutputTps,
                            figures::Figure::TpotP99, figures::Figure::GoodputRps}) {
    payload[std::string(figures::info(f).summary)] = jsonval::opt_num(figures::read(s, f));
  }
  payload["failure_counts"] = ladder::stat_or_null(s, "failure_counts");
  payload["http_status_counts"] = ladder::stat_or_null(s, "http_status_counts");
  // A workload of the user's own adds what it can tell: input lengths against the engine's
  // counts, and TTFT by turn for multi-turn chats.
  // A reasoning model's or an agent's replies add the answer apart from the thinking; a
  // workload of the user's own, the engine's prompt tokens per second.
  std::vector<std::string_view> kept = {"input_tokens", "turns", "prefix_cache_hit_rate"};
  for (figures::Figure f : {figures::Figure::TtfaP50, figures::Figure::TtfaP99,
                            figures::Figure::ReasoningTokensMean, figures::Figure::PromptTps,
                            figures::Figure::PromptOutputTps}) {
    kept.push_back(figures::info(f).summary);
  }
  for (std::string_view key : kept) {
    if (s.is_object() && s.contains(key)) payload[std::string(key)] = s[std::string(key)];
  }
  return payload;
}

void emit_point(const protocol::Emitter& emitter, std::string_view phase,
                const LadderPoint& point) {
  emitter.point(phase, point.concurrency, point.num_prompts, point_payload(point));
}

// The first match wins if a concurrency was measured more than once. A concurrency not among the
// points gives nullopt, which is_plateau reads as no plateau.
std::optional<double> throughput_at(std::span<const LadderPoint> points,
                                    std::uint32_t concurrency) {
  for (const auto& p : points) {
    if (p.concurrency == concurrency) return ladder::point_throughput(p.stats);
  }
  return std::nullopt;
}

// With a t_max of 200 the line is at 190: 192 is on the plateau, 185 is not. The test for a
// positive t_max keeps 0 against 0 from passing as one.
bool is_plateau(std::optional<double> throughput, std::optional<double> t_max) {
  constexpr double kPlateauShare = 1.0 - suite::v2::kLadderPlateauGain;  // 0.95
  return t_max && throughput && *t_max > 0 && *throughput >= kPlateauShare * *t_max;
}

namespace {

// Fraction dropped, negative to 0, beyond the range to the largest value.
std::uint64_t saturating_u64(double v) {
  // Written as a negation so that NaN ends up here too; converting NaN to an integer is undefined
  // behaviour.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first value out of range and exact as a double. The integer maximum
  // would itself round up to it, hence >= here.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

env_validity::EnvEvidence env_evidence(const job::Job& job, const power::RunMonitor& monitor,
                                       std::span<const LadderPoint> points) {
  env_validity::EnvEvidence e;
  e.locked_clock_mhz = job.locked_clock_mhz;
  e.pcie_bandwidth_gbps = job.pcie_bandwidth_gbps;
  e.cpu_physical_cores = job.cpu_physical_cores;
  e.pcie_new_errors = job.pcie_new_errors;
  e.pcie_min_gen = job.pcie_min_gen;
  e.pcie_min_width = job.pcie_min_width;
  // Without points short_stop_requests keeps its default, which sets "nothing measured" apart from
  // a measured sum of 0. A point lacking the number adds 0.
  if (!points.empty()) {
    std::uint64_t sum = 0;
    for (const auto& p : points) {
      const auto v = jsonval::num(p.stats, "short_stops");
      const std::uint64_t add = v ? saturating_u64(*v) : 0;
      // Compares against the room left, since sum + add could wrap around before it was tested.
      sum = add > std::numeric_limits<std::uint64_t>::max() - sum
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + add;
    }
    e.short_stop_requests = sum;
  }
  e.throttle_readings = monitor.throttle_samples();
  return e;
}

}  // namespace tavrin::phases
