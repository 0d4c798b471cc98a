// The arithmetic of a merged point: the union of the shards' requests reduced as one point.
// Internal to the merge module.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "stream/sample.h"
#include "jsonval/jsonval.h"
#include "ladder/ladder.h"

namespace tavrin::merge {

// One shard's view of one point: its point line and, when the point completed requests, its
// entry in the result line's rate points; its requests and what its run-meta.json says.
struct ShardPoint {
  const jsonval::Json* line = nullptr;   // the point line
  const jsonval::Json* entry = nullptr;  // metrics.rate.points[...], or null
  std::vector<stream::RequestSample> samples;
  bool reads_known = true;            // every request line says how many reads it took
  std::optional<double> client_busy;  // run-meta.json
};

struct MergedPoint {
  ladder::LadderPoint point;
  jsonval::Json line;  // the point line as one client would have written it
  std::optional<double> client_busy;
  std::optional<double> burst_share;
};

// The shards' views of one point (at least one), merged: statistics of the union of their
// samples (generator::reduce_point over the longest shard duration, then reduce_schedule over
// the whole schedule), achieved rate and short stops summed, the schedule's spread for the
// whole schedule, the host's process CPU summed and its load the highest, the point line of
// the first shard with these figures, concurrency (the in-flight limits) and requests summed.
// `dropped` is set when a shard's point carried figures of a workload of the user's own that
// the saved requests cannot give back (they are left out).
MergedPoint merge_point(std::span<const ShardPoint> shards, bool& dropped);

}  // namespace tavrin::merge
