// The order of phase, point and result lines that whole runs write, by objective and maximum
// concurrency, against an engine without delays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/bench_process.h"
#include "e2e/oracle.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

using testing::SimEngine;
using Kinds = std::vector<std::string>;

const Kinds kStart = {"phase warmup", "phase probe", "phase ladder"};

Kinds concat(std::initializer_list<Kinds> parts) {
  Kinds all;
  for (const Kinds& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(PhaseSequence, FollowsTheObjectiveAndTheMaximum) {
  struct Case {
    const char* name;
    std::optional<std::string> objective;
    unsigned max_parallel;
    Kinds tail;  // after the ladder phase line
  };
  const Kinds two_points = {"point ladder 1", "point ladder 6", "result ok"};
  const std::vector<Case> cases = {
      // One rung only, whatever the objective; the search phases still follow for serving.
      {"serving, maximum 1",
       "serving",
       1,
       {"point ladder 1", "phase bisection", "phase repeats", "point repeat 1", "point repeat 1",
        "phase capacity", "result ok"}},
      {"throughput, maximum 1", "throughput", 1, {"point ladder 1", "result ok"}},
      // Only the two forced rungs and no search phases.
      {"throughput, maximum 6", "throughput", 6, two_points},
      {"interactive, maximum 6", "interactive", 6, two_points},
      {"no objective, maximum 6", std::nullopt, 6, two_points},
  };
  SimEngine engine({"--no-delay"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    WorkDir dir;
    const auto run = run_bench(
        bench_args(dir, make_job(engine.base_url(), "balanced", c.objective, c.max_parallel)));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(line_kinds(run.lines), concat({kStart, c.tail}));
    const json result = result_line(run);
    if (result.is_null()) continue;
    EXPECT_TRUE(result["metrics"]["truncated"].is_null());
    EXPECT_EQ(result["metrics"]["max_parallel_requests"], c.max_parallel);
    EXPECT_EQ(result["metrics"]["ladder"].size(),
              point_lines(run).size() - (c.objective == "serving" ? 2u : 0u));
  }
}

// The ladder of a serving run visits 1, 6, 2, 4 unless an intermediate rung reaches 0.95 of the
// throughput at 6; which one does is read back from the point lines themselves.
TEST(PhaseSequence, ServingWalksTheLadderThenSearches) {
  SimEngine engine({"--no-delay"});
  WorkDir dir;
  const auto run =
      run_bench(bench_args(dir, make_job(engine.base_url(), "balanced", "serving", 6)));
  ASSERT_EQ(run.status, 0) << run.err;
  const json result = result_line(run);
  ASSERT_FALSE(result.is_null());

  const LadderWalk walk = expected_ladder_walk(run, 6);
  Kinds expected = kStart;
  for (unsigned c : walk.concurrencies) expected.push_back("point ladder " + std::to_string(c));
  expected.push_back("phase bisection");
  // Every point of this engine meets the objective: no bisection candidate.
  const json& columns = result["columns"];
  ASSERT_TRUE(columns["goodput_concurrency"].is_number()) << columns.dump();
  const std::string rep = std::to_string(columns["goodput_concurrency"].get<unsigned>());
  expected.insert(expected.end(), {"phase repeats", "point repeat " + rep, "point repeat " + rep,
                                   "phase capacity", "result ok"});
  EXPECT_EQ(line_kinds(run.lines), expected);
  EXPECT_EQ(result["metrics"]["truncated"], walk.plateau ? json("plateau") : json(nullptr));
  EXPECT_EQ(columns["c_slo_max"], 6);
}

}  // namespace
}  // namespace tavrin::e2e
