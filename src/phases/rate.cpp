// The open-loop run: rate points at the instants of a seeded arrival process, the sweep that
// finds their range from two closed-loop points, and the rate bisection with its repeats.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "arrival/arrival.h"
#include "console/console.h"
#include "generator/point_stats.h"
#include "generator/wait_limits.h"
#include "phases/phases.h"
#include "phases/result.h"
#include "suite/v2/suite.h"

namespace tavrin::phases {

using jsonval::Json;
using ladder::LadderPoint;
namespace v2 = suite::v2;

namespace {

// Keys of the open-loop view copied into a rate point line's summary.
constexpr const char* kScheduleSummaryKeys[] = {"client_behind", "e2e_from_schedule_ms",
                                                "host",          "queue_wait_ms",
                                                "send_lag_ms",   "ttft_from_schedule_ms",
                                                "waited"};
// ... and to its top level.
constexpr const char* kScheduleTopKeys[] = {"achieved_rps", "offered_rps", "schedule_spread_rps",
                                            "scheduled_rps"};

std::vector<arrival::Offset> point_schedule(const RunContext& ctx, double rate,
                                            std::uint32_t index);

// The rate points of one run, numbered in measurement order (each number seeds a schedule).
// A shard's points start at instants every client knows: the first at the job's startAt, each
// next one SHARD_POINT_GAP after the end of the schedule before it.
class RateSeries {
 public:
  RateSeries(const RunContext& ctx, ladder::V4Measures& measures)
      : ctx_(ctx), measures_(measures) {
    if (ctx.job.shard && ctx.shard_epoch) {
      shard_ = ShardPlan{ctx.job.shard->index, ctx.job.shard->count, *ctx.shard_epoch};
    }
  }

  // Measures and writes one point; false when it completed nothing or the engine stopped
  // answering during it (it is then recorded as a failed point).
  bool measure(double rate, bool bisection, std::string_view phase, LadderPoint& out) {
    const std::uint32_t index = next_index_++;
    out = measure_rate_point(ctx_, rate, index, bisection, phase, shard_ ? &*shard_ : nullptr);
    if (shard_) {
      const std::vector<arrival::Offset> schedule = point_schedule(ctx_, rate, index);
      const arrival::Offset span = schedule.empty() ? arrival::Offset(0) : schedule.back();
      shard_->first_instant += span + SHARD_POINT_GAP;
    }
    emit_rate_point(ctx_.emitter, phase, out);
    engine_stopped_ = engine_stopped_ || out.engine_stopped;
    if (!engine_failed(out)) return true;
    measures_.failed_points.push_back(ladder::failed_point_from(out));
    return false;
  }

  // An engine that stopped answering has nothing more to measure: the series ends.
  bool engine_stopped() const { return engine_stopped_; }

 private:
  const RunContext& ctx_;
  ladder::V4Measures& measures_;
  std::uint32_t next_index_ = 0;
  bool engine_stopped_ = false;
  std::optional<ShardPlan> shard_;
};

// The closed-loop points at 1 and maxParallel that bound a sweep; their request throughputs
// are the lowest and the highest sustainable rates.
// `engine_stopped` tells that the engine stopped answering during the second one.
Expected<std::vector<double>> sweep_bounds(const RunContext& ctx, double request_seconds,
                                           std::vector<LadderPoint>& points,
                                           ladder::V4Measures& measures, bool& engine_stopped) {
  ctx.emitter.phase("ladder");
  std::vector<std::uint32_t> ends{1};
  if (ctx.job.max_parallel > 1) ends.push_back(ctx.job.max_parallel);
  for (std::uint32_t c : ends) {
    LadderPoint point = measure_point(ctx, c, point_prompts(ctx, c, request_seconds), false, "ladder");
    emit_point(ctx.emitter, "ladder", point);
    if (engine_failed(point)) {
      measures.failed_points.push_back(ladder::failed_point_from(point));
      if (points.empty()) return first_point_failed("ladder", point);
      engine_stopped = point.engine_stopped;
      break;
    }
    points.push_back(std::move(point));
  }
  const auto lo = jsonval::num(points.front().stats, "request_throughput");
  const auto hi = jsonval::num(points.back().stats, "request_throughput");
  if (!lo) return std::vector<double>{};
  return ladder::sweep_rates(*lo, hi.value_or(*lo));
}

// The phase line is written before the first bisection point, never without one.
void rate_bisection(const RunContext& ctx, RateSeries& series, ladder::V4Measures& measures) {
  for (std::uint32_t step = 0; step < v2::kSloBisectionMaxSteps; ++step) {
    std::vector<ladder::SloRate> slo;
    for (const auto& p : measures.rate_points) {
      slo.push_back({jsonval::num(p.stats, "offered_rps").value_or(0.0),
                     ladder::rate_slo_holds_at(&p.stats)});
    }
    const auto rate = ladder::next_bisection_rate(slo);
    if (!rate) return;
    if (step == 0) ctx.emitter.phase("bisection");
    LadderPoint point;
    if (!series.measure(*rate, true, "rate", point)) return;
    measures.rate_points.push_back(std::move(point));
  }
}

// Re-measures the highest rate that met the SLO, on fresh schedules, for the spread of the
// objective's primary value.
void rate_repeats(const RunContext& ctx, RateSeries& series, ladder::V4Measures& measures) {
  const auto best = ladder::compute_rate_slo_max(measures.rate_points);
  if (!best) return;
  ctx.emitter.phase("repeats");
  std::vector<double> values;
  for (const auto& p : measures.rate_points) {
    if (jsonval::num(p.stats, "offered_rps") != best) continue;
    if (auto v = ladder::primary_metric_value(v2::Objective::Rate, &p.stats, p)) {
      values.push_back(*v);
    }
    break;
  }
  for (std::uint32_t i = 1; i < v2::kBenchRepeats; ++i) {
    LadderPoint point;
    series.measure(*best, false, "repeat", point);
    if (series.engine_stopped()) {
      // What it measured before the engine stopped is no repeat of the point.
      measures.repeat_points.push_back(std::move(point));
      return;
    }
    if (auto v = ladder::primary_metric_value(v2::Objective::Rate, &point.stats, point)) {
      values.push_back(*v);
    }
    measures.repeat_points.push_back(std::move(point));
  }
  if (values.size() >= 2) measures.repeat_values = std::move(values);
}

// The instants of a rate point: the trace's own, or drawn from the arrival process at `rate`.
std::vector<arrival::Offset> point_schedule(const RunContext& ctx, double rate,
                                            std::uint32_t index) {
  const job::Arrival& a = *ctx.job.arrival;
  if (a.trace) {
    std::vector<arrival::Offset> offsets;
    for (double ms : ctx.workload.instants_ms()) {
      offsets.emplace_back(static_cast<std::int64_t>(std::llround(ms * 1e6)));
    }
    return offsets;
  }
  const std::uint32_t n = a.requests.value_or(ladder::rate_point_requests(rate));
  return arrival::draw_schedule({a.process, rate, a.burstiness}, n,
                                arrival::point_seed(v2::kSuiteSeed, index));
}

// The rate a trace replays at: its own, over its instants.
std::optional<double> trace_rate(const workload::Workload& workload) {
  std::vector<double> seconds = workload.instants_ms();
  for (double& t : seconds) t /= 1000.0;
  return arrival::instants_rate(seconds);
}

}  // namespace

std::vector<std::uint32_t> shard_requests(std::size_t n, std::uint32_t index,
                                          std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = index; i < n; i += std::max<std::uint32_t>(count, 1)) {
    out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

std::uint32_t shard_max_in_flight(std::uint32_t max_in_flight, std::uint32_t count) {
  count = std::max<std::uint32_t>(count, 1);
  return std::max<std::uint32_t>((max_in_flight + count - 1) / count, 1);
}

namespace {

// The whole schedule cut down to the shard's share.
template <typename T>
std::vector<T> pick(const std::vector<T>& all, std::span<const std::uint32_t> share) {
  std::vector<T> out;
  out.reserve(share.size());
  for (std::uint32_t i : share) out.push_back(all[i]);
  return out;
}

// A shard that reaches its point after the point's first instant sends its first requests
// late; the lag is measured, and said once here.
void say_if_late(stream::Clock::time_point first_instant) {
  const std::chrono::duration<double, std::milli> late = stream::Clock::now() - first_instant;
  if (late.count() <= 1.0) return;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ms", late.count());
  console::write_line(std::string("[bench] shard: this point's schedule began ") + text +
                      " before this client was ready; its first requests are late (see "
                      "send_lag_ms)\n");
}

}  // namespace

LadderPoint measure_rate_point(const RunContext& ctx, double rate, std::uint32_t index,
                               bool bisection, std::string_view phase, const ShardPlan* shard) {
  const job::Arrival& a = *ctx.job.arrival;
  std::vector<arrival::Offset> offsets = point_schedule(ctx, rate, index);
  const std::vector<std::uint32_t> share =
      shard ? shard_requests(offsets.size(), shard->index, shard->count)
            : std::vector<std::uint32_t>{};
  // The user's cap is shared among the clients; each keeps its own safety limit.
  const std::uint32_t max_in_flight = shard && a.max_in_flight_given
                                          ? shard_max_in_flight(a.max_in_flight, shard->count)
                                          : a.max_in_flight;
  const auto whole = static_cast<std::uint32_t>(offsets.size());
  if (shard) offsets = pick(offsets, share);
  const auto n = static_cast<std::uint32_t>(offsets.size());
  generator::PointProgress* progress =
      ctx.observer ? ctx.observer->point_starting(max_in_flight, n) : nullptr;
  auto t0 = power::Clock::now();
  std::optional<HostUsage> host;
  if (!shard) host.emplace();
  // The whole run sends request i at instant i while both last, and the requests may be fewer
  // than the instants (a chat's later turns count among them, an entry that cannot be built is
  // left out). A shard sends its share of those it sends, at their instants: the first ones of
  // its share of `offsets`. It keeps only that share of the requests, never the whole list.
  const generator::Share keep =
      shard ? generator::Share{shard->index, shard->count} : generator::Share{};
  const std::vector<generator::PreparedRequest> requests =
      ctx.workload.prepare(ctx.job.base_url, ctx.job.model, whole, keep);
  // A shard waits for its epoch before its use of the machine and its power are counted.
  if (shard) {
    say_if_late(shard->first_instant);
    std::this_thread::sleep_until(shard->first_instant - std::chrono::milliseconds(20));
    host.emplace();
    t0 = power::Clock::now();
  }
  generator::Schedule schedule{offsets, max_in_flight, std::nullopt};
  if (shard) schedule.first_instant = shard->first_instant;
  generator::PointRun run = [&] {
    const EngineMetricsScope engine(ctx, {std::string(phase), std::nullopt, rate});
    return generator::run_prepared(ctx.client, requests, schedule, generator::point_idle_window(),
                                   progress);
  }();
  Json stats = generator::reduce_point(run.samples, n, run.duration_s);
  const Json view = generator::reduce_schedule(
      run.samples, rate, arrival::instants_rate(arrival::offsets_seconds(offsets)));
  for (const auto& [key, value] : view.items()) stats[key] = value;
  stats["host"] = host->since_start();
  stats["schedule_spread_rps"] = jsonval::opt_num(schedule_spread(a, rate, n));
  add_workload_figures(ctx, requests, run, stats);
  // Saved by their index in the whole schedule, so that the shards' requests merge into it.
  if (shard) {
    for (generator::SampleOrigin& o : run.origins) {
      if (o.request < share.size()) o.request = share[o.request];
    }
  }
  return finish_point(ctx, t0, run, std::move(stats), max_in_flight, n, bisection);
}

void emit_rate_point(const protocol::Emitter& emitter, std::string_view phase,
                     const LadderPoint& point) {
  Json payload = point_payload(point);
  Json top = Json::object();
  for (const char* key : kScheduleSummaryKeys)
    payload[key] = ladder::stat_or_null(point.stats, key);
  for (const char* key : kScheduleTopKeys) top[key] = ladder::stat_or_null(point.stats, key);
  emitter.point(phase, point.concurrency, point.num_prompts, std::move(payload), std::move(top));
}

Expected<PhaseOutcome> run_rate(const RunContext& ctx, const stream::ProbeOutcome& probe,
                                double request_seconds) {
  const job::Arrival& arrival = *ctx.job.arrival;
  std::vector<LadderPoint> points;  // the sweep's closed-loop points
  ladder::V4Measures measures;
  measures.objective = v2::Objective::Rate;
  std::optional<std::string> stop_reason;

  std::vector<double> rates = arrival.rates;
  if (arrival.trace) {
    const std::optional<double> rate = trace_rate(ctx.workload);
    if (!rate) return BenchError::workload("a trace needs two or more distinct timestamps");
    rates = {*rate};
  }
  bool stopped = false;  // the engine stopped answering: nothing more is sent
  if (arrival.sweep()) {
    auto bounds = sweep_bounds(ctx, request_seconds, points, measures, stopped);
    if (!bounds) return bounds.take_error();
    rates = std::move(bounds).value();
  }

  RateSeries series(ctx, measures);
  if (!stopped) ctx.emitter.phase("rate");
  for (std::size_t k = 0; k < rates.size() && !stopped; ++k) {
    LadderPoint point;
    const bool ok = series.measure(rates[k], false, "rate", point);
    if (!ok && points.empty() && measures.rate_points.empty()) {
      return first_point_failed("rate", point);
    }
    if (!ok) {
      stop_reason = "engine_failed";
      break;
    }
    measures.rate_points.push_back(std::move(point));
  }

  if (arrival.sweep() && !stopped && !series.engine_stopped()) {
    rate_bisection(ctx, series, measures);
    if (!series.engine_stopped()) rate_repeats(ctx, series, measures);
  }
  if (stopped || series.engine_stopped()) stop_reason = "engine_failed";
  rate_series_notices(measures.rate_points);
  write_result(ctx, "ok", probe,
               ResultParts{points, measures, stop_reason, std::nullopt, std::nullopt});
  return PhaseOutcome::Completed;
}

}  // namespace tavrin::phases
