// The shards of one rate run, sent by several clients from one epoch, combined into one saved
// run as if one client had sent the whole schedule. Pure: texts in, texts out; the folders are
// read and written by the caller.
//
// Per point, every figure is computed again from the union of the shards' saved requests
// (exact percentiles, send lag from every request); the achieved rate is the sum of the
// shards' own; counts the requests file does not keep (short stops) are summed. The merged
// folder reads like any other run: run.jsonl (the first shard's lines with every point line and
// the result line's figures replaced), requests.jsonl (every shard's lines, in schedule order:
// by point, then by the request's index in the whole schedule, their start_ms and end_ms on the
// clock of the shard of index 0) and run-meta.json (its "shard" replaced by "merged_shards",
// which lists what each shard recorded).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "jsonval/jsonval.h"

namespace tavrin::merge {

// One shard's saved run: its name for messages (the folder) and its files' texts.
struct ShardTexts {
  std::string name;
  std::string run;       // run.jsonl
  std::string meta;      // run-meta.json
  std::string requests;  // requests.jsonl
  std::string engine_metrics = {};  // engine-metrics.jsonl; empty when the shard has none
};

struct Merged {
  std::string run;
  std::string meta;
  std::string requests;
  // The engine's metrics as the shards read them, on the first shard's clock, in time order:
  // each URL's reads from the shard of lowest index that read it (shards that read one engine
  // would otherwise repeat each other); empty when no shard read any.
  std::string engine_metrics;
  std::vector<std::string> notes;  // for a person: clocks that disagree, figures left out
};

// Merges the shards (any order). Refused (a Usage error naming the reason and the shards
// concerned): a folder that is no shard (no "shard" in its run-meta.json), shards of another
// count, model, profile, objective, harness version or job, another epoch, an index missing or
// given twice, a run without its result line or with another status, points that differ, a
// file without a member the merge reads or with it of another kind (named by file and line),
// a requests file that does not hold the requests its point lines count (completed and failed:
// it was cut short or edited).
Expected<Merged> merge_shards(std::span<const ShardTexts> shards);

// The clock readings a shard took at its start (run-meta.json "shard").
struct ClockReading {
  std::string name;
  std::string boot_id;             // readings of one boot of one host share a monotonic clock
  std::int64_t wall_ns = 0;        // wall clock, ns since the Unix epoch
  std::int64_t monotonic_ns = 0;   // monotonic clock, ns
};

// When two clients' wall clocks disagree by more than this beyond the gap between their starts
// on a shared monotonic clock, their schedules did not line up.
inline constexpr std::chrono::nanoseconds kClockTolerance = std::chrono::milliseconds(1);

// A note for each pair of shards of one boot whose wall-clock gap differs from their monotonic
// gap by more than kClockTolerance, and one note when shards ran on different hosts (their
// monotonic clocks do not compare, so their wall clocks cannot be checked from the readings).
std::vector<std::string> clock_notes(std::span<const ClockReading> readings);

}  // namespace tavrin::merge
