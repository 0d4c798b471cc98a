/*
 * Recomputes, from a finished run's own point lines, which ladder rungs it should have measured
 * and whether it should have stopped on a plateau. A test can set this walk beside the run's
 * actual one.
 */
#include "e2e/oracle.h"

#include <optional>

namespace tavrin::e2e {

namespace {

std::optional<double> ladder_throughput(const BenchOutput& run, unsigned concurrency) {
  for (const json& line : point_lines(run)) {
    if (line["phase"] == "ladder" && line["concurrency"] == concurrency) {
      const json& t = line["summary"]["output_throughput"];
      if (t.is_number()) return t.get<double>();
    }
  }
  return std::nullopt;
}

}  // namespace

LadderWalk expected_ladder_walk(const BenchOutput& run, unsigned max_parallel) {
  std::vector<unsigned> order = {1};
  if (max_parallel > 1) order.push_back(max_parallel);
  // For a maximum of 6 the order is 1, 6, 2, 4.
  for (unsigned c = 2; c < max_parallel; c *= 2) order.push_back(c);
  const std::size_t forced = max_parallel > 1 ? 2 : 1;

  LadderWalk walk;
  const std::optional<double> t_max = ladder_throughput(run, max_parallel);
  for (std::size_t k = 0; k < order.size(); ++k) {
    walk.concurrencies.push_back(order[k]);
    if (k < forced) continue;
    const std::optional<double> t = ladder_throughput(run, order[k]);
    // A missing figure or a zero maximum cannot show a plateau, so the walk goes on.
    if (t && t_max && *t_max > 0 && *t >= 0.95 * *t_max) {
      walk.plateau = true;
      break;
    }
  }
  return walk;
}

}  // namespace tavrin::e2e
