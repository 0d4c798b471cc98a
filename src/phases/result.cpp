/*
 * Turns the state of a run into its result line. write_result takes the environment evidence from
 * the job, the monitor and the points, derives warnings and a summary from it, and gathers these
 * with the measures into the inputs of the metrics blob. The ladder summary then supplies the
 * columns, and the emitter writes both under the caller's status.
 */
#include "phases/result.h"

#include "reduce/reduce.h"

namespace tavrin::phases {

namespace {

// The arrival settings as the metrics blob records them.
jsonval::Json arrival_json(const job::Arrival& a) {
  // A sweep has no fixed list of rates, so the word "sweep" takes the list's place.
  return jsonval::Json{{"burstiness", a.burstiness},
                       {"max_in_flight", a.max_in_flight},
                       {"process", arrival::process_name(a.process)},
                       {"rates", a.sweep() ? jsonval::Json("sweep") : jsonval::Json(a.rates)},
                       {"requests", jsonval::int_or_null(a.requests)}};
}

}  // namespace

void write_result(const RunContext& ctx, std::string_view status,
                  const stream::ProbeOutcome& probe, const ResultParts& parts) {
  // Unless the run is disqualified, this one reading serves both the blob and the ladder summary,
  // so the two agree.
  const std::optional<double> vram = ctx.monitor.vram_peak_gb();
  const auto evidence = env_evidence(ctx.job, ctx.monitor, parts.points);
  auto warnings = env_validity::decide_env_warnings(evidence);
  // The summary reads the warnings, so it has to be built before they are moved into the inputs
  // below.
  auto env_summary = env_validity::summarize_env_warnings(evidence, warnings);

  reduce::MetricsInputs inputs;
  inputs.vram_peak_gb = vram;
  inputs.env_summary = std::move(env_summary);
  inputs.points.assign(parts.points.begin(), parts.points.end());
  inputs.env_warnings = std::move(warnings);
  inputs.measures = parts.measures;
  inputs.probe = probe;
  inputs.stop_reason = parts.stop_reason;
  inputs.disqualified_reason = parts.disqualified_reason;
  inputs.pruning = parts.pruning;
  inputs.max_parallel = ctx.job.max_parallel;
  const corpus::Corpus* corpus = ctx.workload.corpus();
  // Set before the workload's metrics are built, since metrics_json takes this flag; a workload
  // without a corpus counts as not sampled.
  inputs.sampled = corpus != nullptr && corpus->sampled;
  inputs.workload = ctx.workload.metrics_json(inputs.sampled);
  inputs.profile = ctx.job.profile;
  if (ctx.job.arrival) inputs.arrival = arrival_json(*ctx.job.arrival);
  jsonval::Json metrics = reduce::build_metrics_blob(inputs);

  // A disqualified run reads the memory peak once more for its summary.
  const std::optional<double> summary_vram =
      parts.disqualified_reason ? ctx.monitor.vram_peak_gb() : vram;
  const auto summary = ladder::summarize_ladder(parts.points, parts.measures, summary_vram);
  jsonval::Json columns = reduce::columns_json(summary, parts.pruning);
  ctx.emitter.result(status, ctx.workload.bench_version(), std::move(columns), std::move(metrics));
}

}  // namespace tavrin::phases
