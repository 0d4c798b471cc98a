#include "merge/points.h"

#include <algorithm>
#include <cmath>

#include "arrival/arrival.h"
#include "generator/point_stats.h"
#include "merge/members.h"

namespace tavrin::merge {

namespace {

using jsonval::Json;

std::optional<double> num_at(const Json* object, std::string_view key) {
  return object ? jsonval::num(*object, key) : std::nullopt;
}

// `sum` plus `value` (a count, none or out of range adding nothing), at most 2^32 - 1.
std::uint32_t add_capped(std::uint32_t sum, std::optional<double> value) {
  const std::uint64_t total = sum + whole_number(value, 0xFFFFFFFFu).value_or(0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
}

// The shard's point duration: from its result entry's unrounded throughput and its own
// tokens when it can, else the entry's rounded duration.
std::optional<double> shard_duration(const ShardPoint& s) {
  const Json* result = s.entry && s.entry->contains("result") ? &(*s.entry)["result"] : nullptr;
  std::uint64_t tokens = 0;
  for (const auto& sample : s.samples) tokens += sample.completed ? sample.output_tokens : 0;
  const std::optional<double> tps = num_at(result, "output_throughput");
  if (tps && *tps > 0 && tokens > 0) return static_cast<double>(tokens) / *tps;
  return num_at(result, "duration_s");
}

// The whole schedule's own rate, from every request's instant.
std::optional<double> scheduled_rate(std::span<const stream::RequestSample> samples) {
  std::vector<double> instants;
  for (const auto& s : samples) {
    if (s.scheduled_ms) instants.push_back(*s.scheduled_ms / 1000.0);
  }
  std::sort(instants.begin(), instants.end());
  return arrival::instants_rate(instants);
}

// The spread of a schedule of `n` requests from a shard's spread over its own `n_shard`: it
// shrinks with the square root of the requests (rate x cv / sqrt(n - 1)).
std::optional<double> whole_spread(std::optional<double> shard_spread, double n_shard, double n) {
  if (!shard_spread || n_shard < 2 || n < 2) return std::nullopt;
  return *shard_spread * std::sqrt((n_shard - 1) / (n - 1));
}

Json merged_host(std::span<const ShardPoint> shards) {
  const Json& first = member(member(*shards.front().line, "summary"), "host");
  if (!first.is_object()) return nullptr;
  Json host = first;
  std::optional<double> cpu, load;
  for (const ShardPoint& s : shards) {
    const Json& h = member(member(*s.line, "summary"), "host");
    if (auto c = jsonval::num(h, "process_cpu")) cpu = cpu.value_or(0.0) + *c;
    if (auto l = jsonval::num(h, "load_1m")) load = std::max(load.value_or(*l), *l);
  }
  host["process_cpu"] = jsonval::opt_num(jsonval::round_opt(cpu, 3));
  host["load_1m"] = jsonval::opt_num(load);
  return host;
}

// The union's statistics with the figures that add up across clients.
Json merged_stats(std::span<const ShardPoint> shards,
                  std::span<const stream::RequestSample> all, std::uint32_t num_prompts) {
  double duration = 1e-9;
  std::uint64_t short_stops = 0;
  std::optional<double> achieved;
  for (const ShardPoint& s : shards) {
    duration = std::max(duration, shard_duration(s).value_or(0.0));
    const Json* result =
        s.entry && s.entry->contains("result") ? &(*s.entry)["result"] : nullptr;
    // A count out of range in a file is no count: it adds nothing.
    short_stops += whole_number(num_at(result, "short_stops"), 0xFFFFFFFFu).value_or(0);
    if (auto a = jsonval::num(*s.line, "achieved_rps")) achieved = achieved.value_or(0.0) + *a;
  }
  Json stats = generator::reduce_point(all, num_prompts, duration);
  stats["short_stops"] = short_stops;
  const double offered = jsonval::num(*shards.front().line, "offered_rps").value_or(0.0);
  const Json view = generator::reduce_schedule(all, offered, scheduled_rate(all));
  for (const auto& [key, value] : view.items()) stats[key] = value;
  stats["achieved_rps"] = jsonval::opt_num(achieved);
  stats["host"] = merged_host(shards);
  // Each shard drew its spread for the requests it planned, not for those it saved.
  const Json& first = *shards.front().line;
  stats["schedule_spread_rps"] = jsonval::opt_num(
      whole_spread(jsonval::num(first, "schedule_spread_rps"),
                   jsonval::num(first, "num_prompts").value_or(0.0),
                   static_cast<double>(num_prompts)));
  return stats;
}

// The first shard's point line with the merged figures in place of its own.
Json merged_line(const Json& first, const ladder::LadderPoint& point, bool& dropped) {
  Json line = first;
  line["concurrency"] = point.concurrency;
  line["num_prompts"] = point.num_prompts;
  Json& summary = line["summary"];
  for (const char* key : {"input_tokens", "turns"}) {
    if (summary.contains(key)) {
      summary.erase(key);
      dropped = true;
    }
  }
  for (auto& [key, value] : summary.items()) {
    if (point.stats.contains(key)) value = point.stats[key];
  }
  for (const char* key : {"achieved_rps", "offered_rps", "scheduled_rps", "schedule_spread_rps"}) {
    if (line.contains(key)) line[key] = point.stats[key];
  }
  return line;
}

}  // namespace

MergedPoint merge_point(std::span<const ShardPoint> shards, bool& dropped) {
  std::vector<stream::RequestSample> all;
  MergedPoint out;
  ladder::LadderPoint& p = out.point;
  bool reads_known = true;
  for (const ShardPoint& s : shards) {
    all.insert(all.end(), s.samples.begin(), s.samples.end());
    // Each below 2^32 (checked as the shards were read); their sum is kept from wrapping.
    p.concurrency = add_capped(p.concurrency, jsonval::num(*s.line, "concurrency"));
    p.num_prompts = add_capped(p.num_prompts, jsonval::num(*s.line, "num_prompts"));
    if (s.client_busy) out.client_busy = std::max(out.client_busy.value_or(0.0), *s.client_busy);
    reads_known = reads_known && s.reads_known;
  }
  p.stats = merged_stats(shards, all, p.num_prompts);
  const Json* power = shards.front().entry && shards.front().entry->contains("power")
                          ? &(*shards.front().entry)["power"]
                          : nullptr;
  p.avg_power_w = num_at(power, "avg_w");
  p.peak_power_w = num_at(power, "max_w");
  if (reads_known) out.burst_share = generator::burst_share(all);
  out.line = merged_line(*shards.front().line, p, dropped);
  return out;
}

}  // namespace tavrin::merge
