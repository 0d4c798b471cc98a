/*
 * Takes a benchmark from warm-up to its result line: a probe decides whether the recipe may go on
 * and gives the time per request that sizes the points, then a concurrency ladder is measured. The
 * ladder collects its points in one list that the pruning check, the plateau test and the search
 * phases read, so a point must be added before they are called. A job with the rate objective
 * leaves for its own series right after the probe. The outer function holds the power monitor and
 * the engine's before and after reads around all of this.
 */
#include <cstdio>
#include <sstream>
#include <string>
#include <variant>

#include "console/console.h"
#include "generator/point.h"
#include <algorithm>

#include "generator/run_probe.h"
#include "generator/wait_limits.h"
#include "phases/result.h"
#include "suite/v2/suite.h"

namespace tavrin::phases {

using ladder::LadderPoint;
namespace v2 = suite::v2;

namespace {

constexpr const char* kProfileUnavailable =
    "profile_unavailable: engine or model does not accept multimodal image input";

// Null when the outcome holds another alternative. The pointer looks into `outcome`, so it is
// valid only while that object lives.
const stream::ProbeMeasured* measured(const stream::ProbeOutcome& outcome) {
  return std::get_if<stream::ProbeMeasured>(&outcome);
}

// An absent objective equals neither value, so such a job gets no search.
bool full_search(const std::optional<v2::Objective>& objective) {
  return objective == v2::Objective::Serving || objective == v2::Objective::Efficiency;
}

// The disqualification text, or nothing when the recipe may go on.
std::optional<std::string> disqualification(const job::Job& job,
                                            const stream::ProbeOutcome& probe) {
  const auto* m = measured(probe);
  // Tested ahead of the ladder's own check, so this reason wins when both would apply.
  if (m != nullptr && m->profile_unavailable) return std::string(kProfileUnavailable);
  auto text = ladder::check_disqualification(job.profile, m);
  if (text) {
    const std::string line = "[bench] recipe disqualified: " + *text + "\n";
    console::write_line(line);
  }
  return text;
}

}  // namespace

Expected<PhaseOutcome> run_inner(const RunContext& ctx) {
  const job::Job& job = ctx.job;

  ctx.emitter.phase("warmup");
  const auto answer_limit =
      generator::limit_from_env(generator::NO_ANSWER_LIMIT_ENV, generator::NO_ANSWER_LIMIT);
  // A value here is how long the warm-up waited in vain; it is reported, and the run still goes on
  // to the probe.
  if (auto waited = generator::warmup(
          ctx.client, ctx.workload.builder(job.base_url, job.model), answer_limit)) {
    console::write_line("[bench] warm-up: no first token from the engine within " +
                        seconds_text(*waited) +
                        " of a request; the rest of the warm-up is skipped\n");
  }

  ctx.emitter.phase("probe");
  check_model_listed(ctx.client, job.base_url, job.model);
  // The probe's diagnostic line reaches standard error through the console, whole.
  std::ostringstream probe_diagnostics;
  auto probed = generator::run_probe_request(
      ctx.client,
      ctx.workload.probe_request(job.base_url, job.model, generator::PROBE_MAX_TOKENS),
      ctx.workload.images(), v2::ttft_cap_ms(job.profile), generator::PROBE_MAX_TOKENS,
      probe_diagnostics);
  // Printed before the error is returned, so a failed probe still shows its diagnostics.
  if (!probe_diagnostics.str().empty()) console::write_line(probe_diagnostics.str());
  if (!probed) return probed.take_error();
  const stream::ProbeOutcome probe = std::move(probed).value();

  if (auto reason = disqualification(job, probe)) {
    const ladder::V4Measures empty;  // no objective in a disqualified run's record
    write_result(ctx, "disqualified", probe,
                 ResultParts{{}, empty, std::nullopt, std::move(reason), std::nullopt});
    return PhaseOutcome::Disqualified;
  }

  const double request_seconds = ladder::estimate_request_seconds(job.profile, measured(probe));
  if (job.objective == v2::Objective::Rate) return run_rate(ctx, probe, request_seconds);
  ctx.emitter.phase("ladder");
  // The job's own points are measured as given, each one, with no search around them.
  const bool own_points = !job.concurrencies.empty();
  const std::vector<std::uint32_t> order =
      own_points ? job.concurrencies : v2::progressive_order(job.max_parallel);
  // Points measured whatever the objective and exempt from the plateau stop: three for the job's
  // own {4, 8, 16}, otherwise two, or one when max_parallel is below 2.
  const std::size_t forced_points = own_points ? order.size() : job.max_parallel < 2 ? 1 : 2;
  const bool search = full_search(job.objective) && !own_points;
  // The order must not be empty, because the iterator is dereferenced unchecked.
  const std::uint32_t top = *std::max_element(order.begin(), order.end());

  std::vector<LadderPoint> points;
  ladder::V4Measures measures;
  measures.objective = job.objective;
  std::optional<std::string> stop_reason;
  bool engine_stopped = false;

  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t c = order[k];
    const bool forced = k < forced_points;
    if (!forced && !search) break;
    const std::uint32_t num_prompts = point_prompts(ctx, c, request_seconds);
    LadderPoint point = measure_point(ctx, c, num_prompts, false, "ladder");
    emit_point(ctx.emitter, "ladder", point);

    if (engine_failed(point)) {
      measures.failed_points.push_back(ladder::failed_point_from(point));
      // An empty list means the very first point failed, which ends the run with an error and no
      // result line. A later failure keeps the points already measured.
      if (!points.empty()) {
        stop_reason = "engine_failed";
        // A point that merely completed nothing leaves this false, so the search phases still run
        // after it.
        engine_stopped = point.engine_stopped;
        break;
      }
      return BenchError::engine(
          std::string(point.engine_stopped ? "the engine stopped answering during the first "
                                             "ladder point"
                                           : "first ladder point completed no requests") +
          "; failure_counts=" +
          jsonval::dump_compact(ladder::stat_or_null(point.stats, "failure_counts")) +
          "; http_status_counts=" +
          jsonval::dump_compact(ladder::stat_or_null(point.stats, "http_status_counts")));
    }
    // Read before the next line moves the point away.
    const auto throughput = ladder::point_throughput(point.stats);
    points.push_back(std::move(point));

    if (auto outcome = pruning_check(job, points, top)) {
      return emit_dominated(ctx, probe, points, measures, *outcome);
    }
    // Forced points are exempt because the one at `top` would be compared with itself. With 1000
    // at `top`, a later point at 960 stops the ladder and one at 900 does not.
    if (!forced && is_plateau(throughput, throughput_at(points, top))) {
      stop_reason = "plateau";
      break;
    }
  }

  // An engine that stopped answering has nothing more to measure.
  if (search && !engine_stopped) run_search_phases(ctx, points, measures, request_seconds);

  write_result(ctx, "ok", probe,
               ResultParts{points, measures, stop_reason, std::nullopt, std::nullopt});
  return PhaseOutcome::Completed;
}

Expected<PhaseOutcome> run(const job::Job& job, const workload::Workload& workload,
                           std::shared_ptr<const power::GpuSampler> sampler,
                           const protocol::Emitter& emitter, client::HttpClient& client,
                           std::chrono::steady_clock::duration period, PointObserver* observer,
                           std::optional<stream::Clock::time_point> shard_epoch,
                           engine_metrics::Sampler* engine) {
  power::RunMonitor monitor(std::move(sampler), period);
  if (engine != nullptr) engine->read_once("before");
  // The outcome is held rather than returned directly, so the last engine read and the monitor's
  // stop also follow an error.
  Expected<PhaseOutcome> outcome =
      run_inner(RunContext{job, workload, monitor, emitter, client, observer, shard_epoch, engine});
  if (engine != nullptr) engine->read_once("after");
  monitor.stop();
  return outcome;
}

}  // namespace tavrin::phases
