/*
 * Places a shard's agreed start instant on this host's monotonic clock, refuses one too far in the
 * past or future, and describes the outcome for a person and for the saved run. start_shard comes
 * first: the ShardStart it returns feeds both shard_start_text and shard_meta. The job digest is
 * computed apart from the clocks and reaches shard_meta as a finished string.
 */
#include "main/shard_start.h"

#include <cstdio>
#include <fstream>

#include "corpus/sha256.h"

namespace tavrin {

namespace {

namespace chr = std::chrono;

std::int64_t ns_of(chr::system_clock::time_point t) {
  return chr::duration_cast<chr::nanoseconds>(t.time_since_epoch()).count();
}

// Which boot of which host the monotonic readings belong to: readings of one boot compare.
std::string boot_id() {
  // If the file cannot be read the id stays empty, which the merge's clock_notes treats as another
  // host, not as a match.
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

}  // namespace

Expected<ShardStart> start_shard(const job::Shard& shard) {
  const auto before = chr::steady_clock::now();
  const auto wall = chr::system_clock::now();
  const auto after = chr::steady_clock::now();
  // The wall reading fell between the two monotonic ones, so their middle is off by at most half
  // the gap: readings 40 ns apart give an error of 20 ns or less.
  ShardStart start{wall, before + (after - before) / 2, {}};
  // In whole seconds first: instants centuries apart differ by more than nanoseconds hold.
  const chr::seconds ahead_s =
      chr::floor<chr::seconds>(shard.start_at) - chr::floor<chr::seconds>(wall);
  if (ahead_s > kShardEarlyLimit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f h", static_cast<double>(ahead_s.count()) / 3600.0);
    return BenchError::job_invalid("shard.startAt " + shard.start_at_text + " is " + text +
                                   " ahead of this host's clock, more than a day: give every "
                                   "client an instant a few minutes ahead");
  }
  if (ahead_s < -kShardEarlyLimit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f h", -static_cast<double>(ahead_s.count()) / 3600.0);
    return BenchError::job_invalid("shard.startAt " + shard.start_at_text + " passed " + text +
                                   " ago on this host's clock: give every client an instant a "
                                   "little ahead (their start-up included)");
  }
  // Both day limits must come before this cast: they keep the gap near 8.64e13 ns at most, far
  // inside 64 bits. It may be negative: 0.4 s late is accepted and puts the epoch before
  // start.steady, 1.5 s late is refused.
  const auto ahead = chr::duration_cast<chr::nanoseconds>(shard.start_at - wall);
  if (ahead < -kShardLateLimit) {
    const double late_s = -static_cast<double>(ahead.count()) / 1e9;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s", late_s);
    return BenchError::job_invalid("shard.startAt " + shard.start_at_text + " passed " + text +
                                   " ago on this host's clock: give every client an instant a "
                                   "little ahead (their start-up included)");
  }
  start.epoch = start.steady + ahead;
  return start;
}

std::string shard_start_text(const job::Shard& shard, const ShardStart& start) {
  const double ahead_s =
      chr::duration<double>(start.epoch - start.steady).count();
  std::string first;
  for (std::uint32_t k = 0; k < 3; ++k) first += std::to_string(shard.index + k * shard.count) + ", ";
  char when[48];
  std::snprintf(when, sizeof when, "%s %.1f s", ahead_s >= 0 ? "in" : "late by",
                ahead_s >= 0 ? ahead_s : -ahead_s);
  return "[bench] shard " + std::to_string(shard.index) + " of " + std::to_string(shard.count) +
         ": requests " + first + "... of each schedule, from " + shard.start_at_text + " (" +
         when + "); merge the shards' folders for the whole load\n";
}

std::string shard_job_digest(std::string_view job_text) {
  jsonval::Json job = jsonval::Json::parse(job_text, nullptr, false);
  if (job.is_object() && job.contains("shard") && job["shard"].is_object()) {
    // Left in, these would give the shards of one run different digests, and the merge would
    // refuse them as different jobs. shard.count stays in the digest.
    job["shard"].erase("index");
    job["shard"].erase("indexEnv");
    job["shard"].erase("startAt");  // the epoch is compared on its own, and named
  }
  corpus::Sha256 sha;
  sha.update(job.dump());
  return corpus::to_hex(sha.finish());
}

jsonval::Json shard_meta(const job::Shard& shard, const ShardStart& start,
                         const std::string& job_sha256) {
  // epoch_unix_ns comes from startAt, not from start.epoch: the merge demands equal epochs, and
  // monotonic readings differ between hosts.
  return jsonval::Json{
      {"boot_id", boot_id()},
      {"count", shard.count},
      {"epoch_unix_ns", ns_of(shard.start_at)},
      {"index", shard.index},
      {"job_sha256", job_sha256},
      {"monotonic_at_start_ns",
       chr::duration_cast<chr::nanoseconds>(start.steady.time_since_epoch()).count()},
      {"start_at", shard.start_at_text},
      {"wall_at_start_unix_ns", ns_of(start.wall)}};
}

}  // namespace tavrin
