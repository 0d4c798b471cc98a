// The result documents: the flat result columns, the power of one point, and the versioned
// metrics blob that records everything a run found. Pure; keys are written in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/sample.h"
#include "jsonval/jsonval.h"
#include "ladder/ladder.h"
#include "suite/v2/suite.h"

namespace tavrin::reduce {

using jsonval::Json;

// The 24 result columns; every key present, absent or non-finite values as null. The four
// pruning columns come from `pruning` and are null without it. A rate run adds a 25th,
// "rate_slo_max" (null when no rate met the SLO).
Json columns_json(const ladder::LadderSummary& summary,
                  const std::optional<ladder::PruningOutcome>& pruning);

// The metrics blob's "solidity": completion integrity (4 decimals) and the error rate of each
// point by concurrency.
Json solidity_json(const ladder::Solidity& solidity);

// A point as the metrics blob lists it: {"concurrency", "num_prompts", "power", "result"}.
Json ladder_point_json(const ladder::LadderPoint& point);

// {"avg_w", "max_w"} of one point, number or null.
Json power_json(const ladder::LadderPoint& point);

// Everything the metrics blob is built from.
struct MetricsInputs {
  std::optional<double> vram_peak_gb;       // GiB, already rounded by the monitor
  std::optional<Json> env_summary;          // summarize_env_warnings
  std::vector<ladder::LadderPoint> points;  // ladder and bisection points, measurement order
  std::vector<std::string> env_warnings;    // decide_env_warnings
  ladder::V4Measures measures;
  std::optional<stream::ProbeOutcome> probe;
  std::optional<std::string> stop_reason;  // "plateau", "engine_failed" or "dominated"
  std::optional<std::string> disqualified_reason;
  std::optional<ladder::PruningOutcome> pruning;  // dominated runs only
  std::uint32_t max_parallel = 1;
  bool sampled = false;
  // The "workload" object when given (the workload's own identity); else the corpus's policy.
  std::optional<Json> workload;
  suite::v2::LoadProfile profile = suite::v2::LoadProfile::Balanced;
  // A rate run's arrival settings ({"burstiness","max_in_flight","process","rates"}), written
  // under "rate" with the rate points.
  std::optional<Json> arrival;
};

// The metrics blob, version 6. Optional sections ("capacity", "disqualified_reason",
// "env_quality", "env_warnings", "pruned", "repeats") are left out when they have nothing.
// A rate run (objective `rate`) adds "rate": the arrival settings and "points", its rate
// points as "ladder" lists its closed-loop points; its "generator" is "native-open-loop".
Json build_metrics_blob(const MetricsInputs& inputs);

}  // namespace tavrin::reduce
