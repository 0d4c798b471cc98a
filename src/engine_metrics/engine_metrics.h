// The engine's own account of a run: its Prometheus metrics, read by name from one table of the
// families each engine exposes, turned into a handful of common series (requests running and
// waiting, KV-cache usage, and rates from its counters) and saved one line per read. Pure: the
// sampler (sampler.h) fetches the text and hands it over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonval/jsonval.h"

namespace tavrin::engine_metrics {

// What a known family measures. Counters only grow while the engine lives; the others are read
// as they are.
enum class Quantity : std::uint8_t {
  Running,           // requests in the running batch (gauge)
  Waiting,           // requests queued for admission (gauge)
  KvUsage,           // share of the KV cache in use, 0 ... 1 (gauge)
  Preemptions,       // requests preempted or retracted (counter)
  PrefixHits,        // prompt tokens found in the prefix cache (counter)
  PrefixQueries,     // prompt tokens looked up in it (counter)
  PrefixMisses,      // prompt tokens looked up and not found (counter; hits + misses = queries)
  PrefixHitRate,     // hits over queries as the engine computes it, 0 ... 1 (gauge)
  PromptTokens,      // prompt tokens processed (counter)
  GenerationTokens,  // tokens generated (counter)
};
inline constexpr std::size_t kQuantities = 10;

bool is_counter(Quantity q);

// One row of the table: an engine's family name and what it measures.
struct Family {
  std::string_view name;
  Quantity quantity;
};

// Every family the harness knows, vLLM, SGLang, TGI and llama.cpp. When an engine exposes two
// families for one quantity (vLLM's current and older KV usage), the earlier row wins; a family
// may measure two quantities (a row each).
std::span<const Family> families();

// The common series of a read, in the order the saved lines name them.
enum class Series : std::uint8_t {
  Running,
  Waiting,
  KvUsage,
  PreemptionsPerS,
  PrefixHitRate,
  PromptTokensPerS,
  GenerationTokensPerS,
};
inline constexpr std::size_t kSeries = 7;
// "running", "waiting", "kv_usage", "preemptions_per_s", "prefix_hit_rate",
// "prompt_tokens_per_s", "generation_tokens_per_s".
std::string_view series_name(Series s);

// What one metrics text holds of the known families.
struct Reading {
  // Each known family present with a finite value: the sum over its label sets (an engine with
  // several ranks or models), the mean for a share (KV usage, hit rate). A family whose sum
  // leaves the doubles is left out, as an invalid value is.
  std::map<std::string, double, std::less<>> raw;
  // Each quantity from the first family of the table present in `raw`.
  std::array<std::optional<double>, kQuantities> quantities{};
  // Lines that parsed as Prometheus samples, known or not; 0 for a text that is none.
  std::size_t samples = 0;
  // process_start_time_seconds (the first sample of it), when the text holds it: which process
  // answered.
  std::optional<double> start_time;
};

// Reads the Prometheus text exposition format: "# ..." lines and blank lines are passed over; a
// sample line is a metric name, an optional "{labels}" (quoted values, escapes kept), a value
// and an optional timestamp. A line that is not one is not counted. Works on raw bytes.
Reading parse_metrics(std::string_view text);

// A read turned into series against the previous read of the same endpoint.
struct Derived {
  std::array<std::optional<double>, kSeries> series{};
  // Each counter's growth since the previous read (none on the first read, or when it went
  // down); what the series' rates are made of, kept for summing several endpoints.
  std::array<std::optional<double>, kQuantities> growth{};
  double interval_s = 0;  // since the previous read; 0 on the first
  // The families whose counter went down since the previous read: the engine restarted.
  std::vector<std::string> went_down;
  // The endpoint's reads come from several engines (see Tracker); set from that read on.
  bool replicas = false;
  // With `replicas`, on the read that found it: what showed it.
  std::string replicas_sign;
};

// The reads of one endpoint, in time order. A counter that goes down gives no rate for that
// interval (the next interval starts from its new value): the engine restarted. Reads that only
// several engines behind one address explain (a balancer alternating replicas) end the rates of
// the endpoint for good, since one engine's counters would be taken from another's: the process
// start time changing other than forward with the counters going down (a restart), or the
// counters going down a second time where the text gives no start time.
class Tracker {
 public:
  Derived next(double t_ms, const Reading& reading);
  bool replicas() const { return replicas_; }

 private:
  // What in `reading` shows several engines, or empty.
  std::string replicas_sign(const Reading& reading, bool went_down) const;

  std::optional<double> last_t_ms_;
  std::array<std::optional<double>, kQuantities> last_{};
  std::optional<double> last_start_;
  bool went_down_before_ = false;
  bool replicas_ = false;
};

// The series of several endpoints taken together (replicas behind one balancer): counts and
// rates summed, KV usage the mean, the hit rate hits over queries summed (the mean of the
// engines' own rates when they give no counters). A series is present when any endpoint has it
// and its sum stays finite.
Derived combine(std::span<const Derived> each);

// Where a read fell: a point (its phase, and its concurrency or its rate) or the reads before
// and after the run ("before", "after", neither concurrency nor rate).
struct Place {
  std::string phase;
  std::optional<std::uint32_t> concurrency;  // a closed-loop point
  std::optional<double> rate;                // an open-loop point, requests per second
};

// One line of engine-metrics.jsonl: "t_ms" (since the run's start), "phase", "concurrency" or
// "rate" when in a point, "url", each series present at the top level, "replicas": true once
// the endpoint showed several engines, and "raw" (each known family present, its value). `raw`
// null leaves "raw" out (the line of combined endpoints).
jsonval::Json record(double t_ms, const Place& place, std::string_view url, const Derived& d,
                     const std::map<std::string, double, std::less<>>* raw);


// What the terminal summary shows of the engine at one point.
struct PointFigures {
  Place place;
  std::size_t reads = 0;  // reads that gave any series
  std::optional<double> waiting_mean, waiting_peak;
  std::optional<double> kv_usage_peak;
  // Preemptions counted between two reads of the point; none when the engine has no counter.
  std::optional<double> preemptions;
  // Prompt tokens looked up in the engine's prefix cache between two reads of the point, and
  // those found there; none when the engine does not count them.
  std::optional<double> prefix_queries, prefix_hits;

  // Hits over lookups; none without lookups.
  std::optional<double> prefix_hit_rate() const;

  // Adds a read of the point (its series taken together over the endpoints). The point's first
  // read counts no preemptions: its counters grew partly before the point began.
  void add(const Derived& d);

 private:
  std::size_t waiting_reads_ = 0;
};

}  // namespace tavrin::engine_metrics
