// The start of one client of several sending one rate load: the clocks read once, the shared
// epoch placed on this host's monotonic clock, and what run-meta.json records of it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error/error.h"
#include "job/job.h"
#include "jsonval/jsonval.h"

namespace tavrin {

// A startAt already past by more than this is refused: the client would start its schedule
// late and send its first requests at once. Less is taken as start-up time and shows as
// send lag.
inline constexpr std::chrono::seconds kShardLateLimit{1};

// A startAt further ahead than this is refused: it is a mistake (a placeholder, a wrong year),
// and the client would wait for it.
inline constexpr std::chrono::hours kShardEarlyLimit{24};

struct ShardStart {
  std::chrono::system_clock::time_point wall;    // the wall clock at start
  std::chrono::steady_clock::time_point steady;  // the monotonic clock at the same moment
  std::chrono::steady_clock::time_point epoch;   // startAt on the monotonic clock
};

// Reads both clocks (the wall clock between two monotonic readings, taken at their middle)
// and maps the shard's startAt. Fails (JobInvalid, naming shard.startAt) when startAt passed
// more than kShardLateLimit ago or lies more than kShardEarlyLimit ahead.
Expected<ShardStart> start_shard(const job::Shard& shard);

// The line for a person at the start: "[bench] shard 1 of 3: requests 1, 4, 7, ... of each
// schedule, from 2026-05-01T12:00:00Z (in 4.2 s); merge the shards' folders for the whole
// load\n".
std::string shard_start_text(const job::Shard& shard, const ShardStart& start);

// The identity of the job every shard of one run shares: the SHA-256 of the job text's object
// (keys sorted) without shard.index, shard.indexEnv and shard.startAt (compared apart).
std::string shard_job_digest(std::string_view job_text);

// run-meta.json's "shard": {"index", "count", "start_at" (as written), "epoch_unix_ns",
// "wall_at_start_unix_ns", "monotonic_at_start_ns", "boot_id", "job_sha256"}.
jsonval::Json shard_meta(const job::Shard& shard, const ShardStart& start,
                         const std::string& job_sha256);

}  // namespace tavrin
