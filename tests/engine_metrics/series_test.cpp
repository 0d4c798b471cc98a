// Successive reads turned into series: rates from counters, an engine restart, several
// endpoints taken together, the saved line and a point's figures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_metrics/engine_metrics.h"

namespace tavrin::engine_metrics {
namespace {

std::optional<double> series(const Derived& d, Series s) {
  return d.series[static_cast<std::size_t>(s)];
}

std::string vllm(double running, double waiting, double kv, double preempted, double hits,
                 double queries, double prompt, double generated) {
  return "vllm:num_requests_running " + std::to_string(running) +
         "\nvllm:num_requests_waiting " + std::to_string(waiting) +
         "\nvllm:kv_cache_usage_perc " + std::to_string(kv) +
         "\nvllm:num_preemptions_total " + std::to_string(preempted) +
         "\nvllm:prefix_cache_hits_total " + std::to_string(hits) +
         "\nvllm:prefix_cache_queries_total " + std::to_string(queries) +
         "\nvllm:prompt_tokens_total " + std::to_string(prompt) +
         "\nvllm:generation_tokens_total " + std::to_string(generated) + "\n";
}

TEST(Series, CountersBecomeRatesOverTheIntervalBetweenReads) {
  Tracker t;
  const Derived first = t.next(1000, parse_metrics(vllm(4, 1, 0.5, 10, 100, 400, 1000, 2000)));
  EXPECT_EQ(series(first, Series::Running), 4.0);
  EXPECT_EQ(series(first, Series::Waiting), 1.0);
  EXPECT_EQ(series(first, Series::KvUsage), 0.5);
  for (Series s : {Series::PreemptionsPerS, Series::PrefixHitRate, Series::PromptTokensPerS,
                   Series::GenerationTokensPerS}) {
    EXPECT_FALSE(series(first, s)) << series_name(s);
  }
  // 500 ms later.
  const Derived d = t.next(1500, parse_metrics(vllm(5, 0, 0.6, 12, 160, 500, 1400, 2600)));
  EXPECT_DOUBLE_EQ(d.interval_s, 0.5);
  EXPECT_DOUBLE_EQ(*series(d, Series::PreemptionsPerS), 4.0);
  EXPECT_DOUBLE_EQ(*series(d, Series::PrefixHitRate), 0.6);  // 60 hits of 100 queries
  EXPECT_DOUBLE_EQ(*series(d, Series::PromptTokensPerS), 800.0);
  EXPECT_DOUBLE_EQ(*series(d, Series::GenerationTokensPerS), 1200.0);
  // No queries in the interval: no hit rate rather than 0 or NaN.
  const Derived idle = t.next(2000, parse_metrics(vllm(0, 0, 0, 12, 160, 500, 1400, 2600)));
  EXPECT_FALSE(series(idle, Series::PrefixHitRate));
  EXPECT_EQ(series(idle, Series::GenerationTokensPerS), 0.0);
}

TEST(Series, HitRateFromHitsAndMissesOrFromTheEnginesOwnFigure) {
  Tracker llama;
  llama.next(0, parse_metrics("llamacpp:prompt_tokens_total 100\n"
                              "llamacpp:prompt_tokens_cached_total 0\n"));
  const Derived d = llama.next(1000, parse_metrics("llamacpp:prompt_tokens_total 130\n"
                                                   "llamacpp:prompt_tokens_cached_total 90\n"));
  EXPECT_DOUBLE_EQ(*series(d, Series::PrefixHitRate), 0.75);  // 90 of 90 + 30
  EXPECT_DOUBLE_EQ(*series(d, Series::PromptTokensPerS), 30.0);

  Tracker sglang;
  const Derived own = sglang.next(0, parse_metrics("sglang:cache_hit_rate 0.35\n"));
  EXPECT_DOUBLE_EQ(*series(own, Series::PrefixHitRate), 0.35);
}

TEST(Series, ACounterThatGoesDownIsARestartNotANegativeRate) {
  Tracker t;
  t.next(0, parse_metrics(vllm(2, 0, 0.1, 5, 50, 100, 1000, 5000)));
  // The engine restarted between the reads: its counters start again near zero.
  const Derived restarted = t.next(500, parse_metrics(vllm(1, 0, 0.0, 0, 0, 0, 30, 40)));
  EXPECT_EQ(series(restarted, Series::Running), 1.0);
  EXPECT_FALSE(series(restarted, Series::PreemptionsPerS));
  EXPECT_FALSE(series(restarted, Series::PrefixHitRate));
  EXPECT_FALSE(series(restarted, Series::PromptTokensPerS));
  EXPECT_FALSE(series(restarted, Series::GenerationTokensPerS));
  EXPECT_EQ(restarted.went_down,
            (std::vector<std::string>{"vllm:num_preemptions_total", "vllm:prefix_cache_hits_total",
                                      "vllm:prefix_cache_queries_total",
                                      "vllm:prompt_tokens_total", "vllm:generation_tokens_total"}));
  // The next interval counts from the new values.
  const Derived after = t.next(1000, parse_metrics(vllm(1, 0, 0.0, 0, 0, 0, 80, 140)));
  EXPECT_TRUE(after.went_down.empty());
  EXPECT_DOUBLE_EQ(*series(after, Series::GenerationTokensPerS), 200.0);
  EXPECT_DOUBLE_EQ(*series(after, Series::PromptTokensPerS), 100.0);
}

// One URL read in turn from several engines (a balancer alternating replicas) against one
// engine that restarts: reads that only replicas explain end the URL's rates for good, from the
// read that shows it; a restart costs one interval.
TEST(Series, ReadsOnlyReplicasExplainEndTheRates) {
  struct Read {
    std::optional<double> start;  // process_start_time_seconds
    double generated;             // vllm:generation_tokens_total
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;  // one a second
    std::optional<std::size_t> found_at;  // the read where replicas are found
    std::string sign;
    std::optional<double> last_rate;  // generation_tokens_per_s of the last read
  };
  const Case cases[] = {
      {"older replica answers again", {{100, 1000}, {200, 10}, {100, 1010}, {200, 20}}, 2,
       "process_start_time_seconds went back", std::nullopt},
      {"older replica answers second", {{200, 1000}, {100, 5000}}, 1,
       "process_start_time_seconds went back", std::nullopt},
      {"another process, counters grown", {{100, 1000}, {200, 3000}, {200, 3100}}, 1,
       "process_start_time_seconds changed with no counter going down", std::nullopt},
      {"no start time, down twice", {{{}, 1000}, {{}, 10}, {{}, 1010}, {{}, 20}, {{}, 1020}}, 3,
       "counters went down twice", std::nullopt},
      {"one engine restarted", {{100, 1000}, {200, 10}, {200, 60}, {200, 110}}, std::nullopt, "",
       50.0},
      {"restarted twice", {{100, 1000}, {200, 10}, {300, 5}, {300, 25}}, std::nullopt, "", 20.0},
      {"no start time, one restart", {{{}, 1000}, {{}, 10}, {{}, 60}}, std::nullopt, "", 50.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    Derived d;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      std::string text = "vllm:generation_tokens_total " + std::to_string(c.reads[i].generated) +
                         "\nvllm:num_requests_running 3\n";
      if (c.reads[i].start) {
        text += "process_start_time_seconds " + std::to_string(*c.reads[i].start) + "\n";
      }
      d = t.next(1000.0 * static_cast<double>(i), parse_metrics(text));
      EXPECT_EQ(d.replicas, c.found_at && i >= *c.found_at) << i;
      EXPECT_EQ(d.replicas_sign, c.found_at && i == *c.found_at ? c.sign : "") << i;
      if (d.replicas) {
        EXPECT_FALSE(series(d, Series::GenerationTokensPerS)) << i;
        EXPECT_TRUE(d.went_down.empty()) << i;  // said as replicas, not as a restart
      }
      EXPECT_EQ(series(d, Series::Running), 3.0) << i;  // gauges are read as they are
    }
    EXPECT_EQ(series(d, Series::GenerationTokensPerS), c.last_rate);
    EXPECT_EQ(record(0, {"rate", std::nullopt, 1.0}, "u", d, nullptr).contains("replicas"),
              c.found_at.has_value());
  }
}

TEST(Series, ReplicasAreSummedKvUsageAveragedHitRateFromSummedCounts) {
  Tracker a, b;
  a.next(0, parse_metrics(vllm(1, 0, 0.2, 0, 0, 0, 0, 0)));
  b.next(0, parse_metrics(vllm(3, 2, 0.6, 0, 0, 0, 0, 0)));
  const Derived da = a.next(1000, parse_metrics(vllm(2, 1, 0.2, 1, 10, 100, 100, 300)));
  const Derived db = b.next(1000, parse_metrics(vllm(4, 3, 0.6, 3, 90, 300, 300, 700)));
  const Derived both[] = {da, db};
  const Derived c = combine(both);
  EXPECT_EQ(series(c, Series::Running), 6.0);
  EXPECT_EQ(series(c, Series::Waiting), 4.0);
  EXPECT_DOUBLE_EQ(*series(c, Series::KvUsage), 0.4);
  EXPECT_DOUBLE_EQ(*series(c, Series::PreemptionsPerS), 4.0);
  EXPECT_DOUBLE_EQ(*series(c, Series::PrefixHitRate), 0.25);  // 100 of 400, not (0.1 + 0.3) / 2
  EXPECT_DOUBLE_EQ(*series(c, Series::GenerationTokensPerS), 1000.0);
  // A replica without a series leaves the others' figure as it is.
  Tracker tgi;
  const Derived dt = tgi.next(1000, parse_metrics("tgi_queue_size 2\n"));
  const Derived mixed[] = {da, dt};
  EXPECT_DOUBLE_EQ(*series(combine(mixed), Series::KvUsage), 0.2);
  EXPECT_EQ(series(combine(mixed), Series::Waiting), 3.0);
}

// Values each finite whose sums, differences or quotients are not: the series is dropped (the
// terminal would show "inf"), the others stay.
TEST(Series, ArithmeticBeyondTheLargestDoubleDropsTheSeries) {
  Tracker a, b;
  a.next(0, parse_metrics("vllm:num_requests_running 1e308\nvllm:generation_tokens_total -1e308\n"
                          "vllm:kv_cache_usage_perc 1e308\nvllm:num_requests_waiting 1\n"));
  b.next(1000, parse_metrics("vllm:num_requests_running 1e308\nvllm:generation_tokens_total 0\n"
                          "vllm:kv_cache_usage_perc 1e308\nvllm:num_requests_waiting 2\n"));
  const Derived da = a.next(1000, parse_metrics("vllm:num_requests_running 1e308\n"
                                                "vllm:generation_tokens_total 1e308\n"
                                                "vllm:kv_cache_usage_perc 1e308\n"
                                                "vllm:num_requests_waiting 1\n"));
  const Derived db = b.next(1000.000001, parse_metrics("vllm:num_requests_running 1e308\n"
                                                       "vllm:generation_tokens_total 1e306\n"
                                                       "vllm:kv_cache_usage_perc 1e308\n"
                                                       "vllm:num_requests_waiting 2\n"));
  EXPECT_FALSE(series(da, Series::GenerationTokensPerS));  // 1e308 - -1e308
  EXPECT_FALSE(series(db, Series::GenerationTokensPerS));  // 1e306 over a nanosecond
  const Derived both[] = {da, db};
  const Derived c = combine(both);
  EXPECT_FALSE(series(c, Series::Running));
  EXPECT_FALSE(series(c, Series::KvUsage));
  EXPECT_EQ(series(c, Series::Waiting), 3.0);
  PointFigures figures;
  figures.add(combine(both));
  figures.add(da);
  figures.add(da);
  EXPECT_DOUBLE_EQ(*figures.waiting_mean, 5.0 / 3.0);
  PointFigures huge;
  Tracker t;
  huge.add(t.next(0, parse_metrics("vllm:num_requests_waiting 1e308\n")));
  huge.add(t.next(1, parse_metrics("vllm:num_requests_waiting 1e308\n")));
  EXPECT_EQ(huge.waiting_mean, 1e308);
}

TEST(Series, TheSavedLine) {
  Tracker t;
  const Reading r = parse_metrics("vllm:num_requests_running 2\nvllm:gpu_cache_usage_perc 0.5\n");
  const Derived d = t.next(1234.56789, r);
  const jsonval::Json closed = record(1234.56789, {"ladder", 8, std::nullopt}, "http://h/metrics", d, &r.raw);
  EXPECT_EQ(closed, jsonval::Json::parse(R"({"t_ms":1234.568,"phase":"ladder","concurrency":8,
      "url":"http://h/metrics","running":2.0,"kv_usage":0.5,
      "raw":{"vllm:num_requests_running":2.0,"vllm:gpu_cache_usage_perc":0.5}})"));
  const jsonval::Json open = record(10, {"rate", std::nullopt, 2.5}, "*", d, nullptr);
  EXPECT_EQ(open, jsonval::Json::parse(R"({"t_ms":10.0,"phase":"rate","rate":2.5,"url":"*",
      "running":2.0,"kv_usage":0.5})"));
  const jsonval::Json before = record(0, {"before", std::nullopt, std::nullopt}, "u", Derived{}, nullptr);
  EXPECT_EQ(before, jsonval::Json::parse(R"({"t_ms":0.0,"phase":"before","url":"u"})"));
}

TEST(Series, PointFiguresCountPreemptionsWithinThePointOnly) {
  Tracker t;
  t.next(0, parse_metrics(vllm(0, 0, 0.0, 7, 0, 0, 0, 0)));  // before the point
  PointFigures p;
  // The first read of the point: 3 preemptions since the read before the point began.
  p.add(t.next(500, parse_metrics(vllm(4, 2, 0.3, 10, 0, 0, 0, 0))));
  p.add(t.next(1000, parse_metrics(vllm(4, 6, 0.9, 12, 0, 0, 0, 0))));
  p.add(t.next(1500, parse_metrics(vllm(4, 1, 0.5, 13, 0, 0, 0, 0))));
  EXPECT_EQ(p.reads, 3u);
  EXPECT_DOUBLE_EQ(*p.waiting_mean, 3.0);
  EXPECT_EQ(p.waiting_peak, 6.0);
  EXPECT_EQ(p.kv_usage_peak, 0.9);
  EXPECT_EQ(p.preemptions, 3.0);
  // An engine without those families leaves them unknown.
  PointFigures tgi;
  Tracker tt;
  tgi.add(tt.next(0, parse_metrics("tgi_batch_current_size 3\n")));
  EXPECT_EQ(tgi.reads, 1u);
  EXPECT_FALSE(tgi.waiting_mean);
  EXPECT_FALSE(tgi.kv_usage_peak);
  EXPECT_FALSE(tgi.preemptions);
  EXPECT_FALSE(tgi.prefix_hit_rate());
}

// The share of a point's prompt tokens served from the prefix cache counts the lookups between
// its reads only (vLLM's hits of its queries, llama.cpp's cached tokens of cached and
// evaluated ones).
TEST(Series, PointFiguresPrefixHitsWithinThePointOnly) {
  Tracker t;
  t.next(0, parse_metrics(vllm(0, 0, 0, 0, 0, 0, 0, 0)));
  PointFigures p;
  p.add(t.next(500, parse_metrics(vllm(1, 0, 0.1, 0, 900, 1000, 0, 0))));  // before the point
  EXPECT_FALSE(p.prefix_hit_rate());
  p.add(t.next(1000, parse_metrics(vllm(1, 0, 0.1, 0, 1000, 1400, 0, 0))));
  p.add(t.next(1500, parse_metrics(vllm(1, 0, 0.1, 0, 1300, 2000, 0, 0))));
  EXPECT_EQ(p.prefix_queries, 1000.0);
  EXPECT_EQ(p.prefix_hits, 400.0);
  EXPECT_DOUBLE_EQ(*p.prefix_hit_rate(), 0.4);

  Tracker llama;
  llama.next(0, parse_metrics("llamacpp:prompt_tokens_total 0\nllamacpp:prompt_tokens_cached_total 0\n"));
  PointFigures q;
  q.add(llama.next(500, parse_metrics("llamacpp:prompt_tokens_total 10\n"
                                      "llamacpp:prompt_tokens_cached_total 0\n")));
  q.add(llama.next(1000, parse_metrics("llamacpp:prompt_tokens_total 12\n"
                                       "llamacpp:prompt_tokens_cached_total 510\n")));
  EXPECT_DOUBLE_EQ(*q.prefix_hit_rate(), 510.0 / 512.0);
}

}  // namespace
}  // namespace tavrin::engine_metrics
