/*
 * Decides whether a run can still reach the bars set in the job's pruning rule, and writes the
 * "dominated" result for one that cannot. pruning_check holds an optimistic bound from the
 * measured points against each bar and gives an outcome only if all are out of reach.
 */
#include "phases/result.h"

namespace tavrin::phases {

std::optional<ladder::PruningOutcome> pruning_check(const job::Job& job,
                                                    std::span<const ladder::LadderPoint> points,
                                                    std::uint32_t max_parallel) {
  if (!job.pruning || job.pruning->bars.empty()) return std::nullopt;
  const double m = job.pruning->margin;

  std::optional<ladder::PruningOutcome> retained;
  double retained_ratio = 0.0;
  for (const auto& [name, bar] : job.pruning->bars) {
    const auto metric = ladder::parse_bar_metric(name);
    if (!metric) return std::nullopt;  // an unknown bar disables pruning
    const auto bound = ladder::optimistic_bound(*metric, points, max_parallel);
    if (!bound) return std::nullopt;
    bool out_of_reach = false;
    double ratio = 0.0;
    if (ladder::bar_higher_is_better(*metric)) {
      // With a bar of 100 and a margin of 0.05, a bound of 94 is out of reach and 96 is not; where
      // lower is better, the line is at 105.
      out_of_reach = *bound < bar * (1.0 - m);
      ratio = *bound / bar;
    } else {
      out_of_reach = *bound > bar * (1.0 + m);
      ratio = bar / *bound;
    }
    if (!out_of_reach) return std::nullopt;  // NaN comparisons land here too
    // Keeps the bar missed by the widest share: 80 against 100 gives 0.8 in one direction, 125
    // against 100 the same in the other. On a tie the earlier bar stays.
    if (!retained || ratio < retained_ratio) {
      retained = ladder::PruningOutcome{std::nullopt, name, bar, *bound, 0};
      retained_ratio = ratio;
    }
  }
  if (!retained) return std::nullopt;
  retained->rung = points.empty() ? 0 : points.back().concurrency;
  if (auto it = job.pruning->incumbents.find(retained->bar_metric);
      it != job.pruning->incumbents.end()) {
    retained->incumbent_benchmark_id = it->second;
  }
  return retained;
}

PhaseOutcome emit_dominated(const RunContext& ctx, const stream::ProbeOutcome& probe,
                            std::span<const ladder::LadderPoint> points,
                            const ladder::V4Measures& measures,
                            const ladder::PruningOutcome& outcome) {
  write_result(ctx, "dominated", probe,
               ResultParts{points, measures, std::string("dominated"), std::nullopt, outcome});
  return PhaseOutcome::Dominated;
}

}  // namespace tavrin::phases
