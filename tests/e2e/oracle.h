// What a run should have done, worked out again from the figures it wrote.
#pragma once

#include <vector>

#include "e2e/bench_process.h"

namespace tavrin::e2e {

struct LadderWalk {
  std::vector<unsigned> concurrencies;  // the ladder rungs that should have been measured
  bool plateau = false;                 // whether the walk ended on a plateau
};

// The rungs 1, max, then the powers of two between in ascending order, stopping after the
// first non-forced rung whose "output_throughput" (as written on its point line) reaches 0.95
// of the one at `max_parallel`. Expects every ladder point line to report a throughput.
LadderWalk expected_ladder_walk(const BenchOutput& run, unsigned max_parallel);

}  // namespace tavrin::e2e
