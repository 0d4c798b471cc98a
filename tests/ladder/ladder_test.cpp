/*
 * Pins the arithmetic and wording of the ladder and rate-verdict functions with hand-built inputs;
 * no server or clock is involved. Small builders make a LadderPoint from a JSON stats object, and
 * the tests pass such points, probes or plain rate lists to one function at a time, mostly through
 * tables of cases. The later tests feed whole point lists to summarize_ladder, which brings the
 * single rules together: the c = 1 figures, the best point, goodput, SLO limits, solidity and
 * repeat variation. Across the file an empty optional means "cannot be told" and is kept distinct
 * from zero or false.
 */
#include "ladder/ladder.h"
#include "ladder/rate_verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::ladder {
namespace {

using stream::ProbeMeasured;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Power defaults to absent rather than 0.0, since the tests treat a missing reading and a zero
// reading as separate inputs. The bisection flag keeps its default here; a test that needs it sets
// it on the returned point.
LadderPoint point(std::uint32_t c, std::uint32_t n, Json stats,
                  std::optional<double> avg_w = std::nullopt,
                  std::optional<double> peak_w = std::nullopt) {
  LadderPoint p;
  p.concurrency = c;
  p.num_prompts = n;
  p.stats = std::move(stats);
  p.avg_power_w = avg_w;
  p.peak_power_w = peak_w;
  return p;
}

// Holds just the two figures that the SLO check reads, in milliseconds. A point built from it has
// no "completed", "good" or throughput, so it adds nothing to those figures in a summary.
Json slo_stats(double p99_ttft, double p99_tpot) {
  return Json{{"p99_ttft_ms", p99_ttft}, {"p99_tpot_ms", p99_tpot}};
}

// A point that meets the goodput rules: 198 of 200 good.
Json goodput_stats(double request_goodput) {
  // The planned count is not in the stats but in the point, so pair this with 200 requests: 198 /
  // 200 = 0.99 just meets the limit, while 201 planned would give 0.985 and make the point
  // ineligible.
  return Json{{"good", 198}, {"request_goodput", request_goodput}};
}

// The raw count is concurrency × 75 s / seconds per request, so row one gives 1 × 75 / 10 = 7.5,
// taken as 8. The floor (15 at c = 1, 100 above it) and the ceiling of 2000 come next, then the
// corpus cap, which may undercut the floor, and last the minimum of one. The final row's raw count
// is about 3.2e12, too large for 32 bits, so it must be limited before any narrowing.
TEST(PromptsForPoint, FloorsCapsAndEstimate) {
  struct Case {
    std::uint32_t c;
    bool capped;
    std::uint32_t corpus;
    double seconds;
    std::uint64_t want;
  } cases[] = {
      {1, true, 1000, 10.0, 15},    // raw 8 below the c = 1 floor
      {2, true, 1000, 10.0, 100},   // raw 15 below the floor of 100
      {8, true, 1000, 2.0, 300},    // raw 300
      {64, true, 1000, 1.0, 1000},  // raw 4800 capped by the corpus
      {64, false, 0, 1.0, 2000},    // uncapped: the 2000 ceiling only
      {2, true, 10, 10.0, 10},      // the corpus cap wins over the floor
      {1, true, 1000, 0.01, 750},   // estimate raised to 0.1 s
      {1, true, 1000, kNaN, 750},   // NaN counts as 0.1 s
      {1, true, 0, 1.0, 1},         // never below one request
      {4294967295u, false, 0, 0.1, 2000},
  };
  // Each row is checked with the same 75 s window; the seconds column is the estimated duration of
  // one request, not of the point.
  for (const auto& k : cases) {
    EXPECT_EQ(prompts_for_point(k.c, k.capped, k.corpus, k.seconds, 75.0), k.want)
        << "c=" << k.c << " seconds=" << k.seconds;
  }
}

TEST(EstimateRequestSeconds, FromProbe) {
  // Without a probe, or with one that has no TTFT, the estimate is a flat 10 s. An ITL alone is
  // not enough to replace it.
  EXPECT_EQ(estimate_request_seconds(LoadProfile::Balanced, nullptr), 10.0);
  ProbeMeasured no_ttft;
  no_ttft.itl_ms = 20.0;
  EXPECT_EQ(estimate_request_seconds(LoadProfile::Balanced, &no_ttft), 10.0);

  // The expected value is TTFT plus ITL times the profile's output length, in seconds, held
  // between 1 and 600. Decode-heavy gives 400 + 20 × 1024 = 20880 ms; balanced without an ITL
  // gives 400 + 30 × 256 = 8080 ms.
  struct Case {
    LoadProfile profile;
    double ttft;
    std::optional<double> itl;
    double want;
  } cases[] = {
      {LoadProfile::DecodeHeavy, 400.0, 20.0, 20.88},
      {LoadProfile::Balanced, 400.0, std::nullopt, 8.08},  // default ITL 30 ms
      {LoadProfile::Balanced, 200.0, 0.5, 1.0},            // 0.328 raised to 1 s
      {LoadProfile::ContextMax, 700000.0, 30.0, 600.0},    // lowered to 600 s
      {LoadProfile::Vision, 1000.0, 10.0, 2.28},           // 128 output tokens
  };
  for (const auto& k : cases) {
    ProbeMeasured m;
    m.ttft_ms = k.ttft;
    m.itl_ms = k.itl;
    // Deliberately different from the profiles' output lengths: the estimate must not use the
    // probe's own short output. With 32 tokens the first row would come to 1.04 s instead of 20.88
    // s.
    m.output_tokens = 32;
    EXPECT_DOUBLE_EQ(estimate_request_seconds(k.profile, &m), k.want);
  }
}

TEST(CheckDisqualification, EveryRuleAndText) {
  // Positional builder that keeps the table rows short. The two trailing flags tell a timeout and
  // an unavailable profile apart from a stream that ended without a token, although all three can
  // leave TTFT empty.
  auto probe = [](std::optional<double> ttft, std::optional<double> itl, std::uint32_t tokens,
                  bool timed_out = false, bool unavailable = false) {
    ProbeMeasured m;
    m.ttft_ms = ttft;
    m.itl_ms = itl;
    m.output_tokens = tokens;
    m.timed_out = timed_out;
    m.profile_unavailable = unavailable;
    return m;
  };
  // An empty want means the probe passes. Limits are compared on the raw value and are inclusive,
  // while the message shows a rounded one, so 10000.4 ms fails yet prints as 10000. The 30000.5
  // row separates rounding half away from zero (30001) from half to even (30000). The decode rate
  // in the text is 1000 / ITL: 1000 / 640 = 1.5625, shown as 1.6.
  struct Case {
    const char* label;
    LoadProfile profile;
    ProbeMeasured probe;
    std::optional<std::string> want;
  } cases[] = {
      {"timed out", LoadProfile::ContextMax, probe(std::nullopt, std::nullopt, 0, true),
       "TTFT > 60000 ms exceeds the 60000 ms cap for profile context_max"},
      {"timed out wins over ITL", LoadProfile::Balanced, probe(std::nullopt, 900.0, 10, true),
       "TTFT > 10000 ms exceeds the 10000 ms cap for profile balanced"},
      {"unrounded compare, rounded text", LoadProfile::Balanced, probe(10000.4, 20.0, 32),
       "TTFT 10000 ms exceeds the 10000 ms cap for profile balanced"},
      {"half away from zero", LoadProfile::PrefillHeavy, probe(30000.5, 20.0, 32),
       "TTFT 30001 ms exceeds the 30000 ms cap for profile prefill_heavy"},
      {"at the cap", LoadProfile::Balanced, probe(10000.0, 20.0, 32), std::nullopt},
      {"no first token", LoadProfile::DecodeHeavy, probe(std::nullopt, std::nullopt, 0),
       "probe stream ended without producing a first token"},
      {"unavailable is not this rule", LoadProfile::Vision,
       probe(std::nullopt, std::nullopt, 0, false, true), std::nullopt},
      {"slow decode", LoadProfile::Balanced, probe(100.0, 640.0, 32),
       "mean ITL 640 ms exceeds the 500 ms cap (\u2248 1.6 tok/s)"},
      {"rounded to a whole ms", LoadProfile::Balanced, probe(100.0, 999.6, 32),
       "mean ITL 1000 ms exceeds the 500 ms cap (\u2248 1.0 tok/s)"},
      {"ITL at the cap", LoadProfile::Balanced, probe(100.0, 500.0, 32), std::nullopt},
      {"healthy", LoadProfile::Balanced, probe(100.0, 20.0, 32), std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(check_disqualification(k.profile, &k.probe), k.want) << k.label;
  }
  // No probe gives no grounds for disqualification, so a missing measurement does not block the
  // profile.
  EXPECT_EQ(check_disqualification(LoadProfile::Balanced, nullptr), std::nullopt);
}

// The check has three outcomes: both p99 values within 1000 ms TTFT and 50 ms TPOT, one of them
// over, or unknown. The optional is compared with true and false directly, so an unknown result
// cannot pass for a failure.
TEST(SloHoldsAt, BoundsInclusiveAndUnknown) {
  const Json at_bounds = slo_stats(1000.0, 50.0);
  EXPECT_EQ(slo_holds_at(&at_bounds), true);
  const Json ttft_over = slo_stats(1000.01, 10.0);
  EXPECT_EQ(slo_holds_at(&ttft_over), false);
  const Json tpot_over = slo_stats(10.0, 50.5);
  EXPECT_EQ(slo_holds_at(&tpot_over), false);
  // JSON whole numbers are stored as another kind than floats; both must be read as numbers, or
  // these stats would count as unknown.
  const Json integers = Json{{"p99_ttft_ms", 900}, {"p99_tpot_ms", 40}};
  EXPECT_EQ(slo_holds_at(&integers), true);
  // One good figure does not make a pass: with TPOT missing, or null as in the next case, the
  // answer is unknown even though TTFT is far below its bound.
  const Json missing = Json{{"p99_ttft_ms", 10.0}};
  EXPECT_EQ(slo_holds_at(&missing), std::nullopt);
  const Json null_value = Json{{"p99_ttft_ms", 10.0}, {"p99_tpot_ms", nullptr}};
  EXPECT_EQ(slo_holds_at(&null_value), std::nullopt);
  EXPECT_EQ(slo_holds_at(nullptr), std::nullopt);
}

// A null output throughput is treated like an absent one, so the total is used in its place. With
// neither key the result is empty, not 0.0, which would otherwise enter comparisons as a real
// measurement.
TEST(PointThroughput, FallsBackToTotal) {
  EXPECT_EQ(point_throughput(Json{{"output_throughput", 5.0}, {"total_token_throughput", 9.0}}),
            5.0);
  EXPECT_EQ(point_throughput(Json{{"output_throughput", nullptr}, {"total_token_throughput", 9.0}}),
            9.0);
  EXPECT_EQ(point_throughput(Json::object()), std::nullopt);
}

// Each refused row breaks one rule and keeps the others. "99 planned" has all 99 good, so its size
// alone refuses it; 197 of 200 is 0.985, just under the fraction. A float, a negative count or
// more good requests than planned is rejected as no valid count.
TEST(GoodputEligible, EveryCondition) {
  struct Case {
    const char* label;
    std::uint32_t c;
    std::uint32_t n;
    Json good;
    bool has_goodput;
    bool want;
  } cases[] = {
      {"198 of 200", 4, 200, 198, true, true},
      {"signed integer", 4, 200, Json(std::int64_t{198}), true, true},
      {"concurrency 1", 1, 200, 198, true, false},
      {"99 planned", 4, 99, 99, true, false},
      {"just below 0.99", 4, 200, 197, true, false},
      {"float good", 4, 200, 198.0, true, false},
      {"negative good", 4, 200, -1, true, false},
      {"more good than planned", 4, 200, 201, true, false},
      {"no goodput", 4, 200, 198, false, false},
  };
  for (const auto& k : cases) {
    Json stats{{"good", k.good}};
    // The key is left out entirely for the "no goodput" row, because a good count without a
    // measured rate must not make a point eligible.
    if (k.has_goodput) stats["request_goodput"] = 2.0;
    EXPECT_EQ(goodput_eligible(point(k.c, k.n, stats)), k.want) << k.label;
  }
}

TEST(PrimaryMetricValue, PerObjective) {
  const Json stats{{"median_itl_ms", 12.0},
                   {"median_e2el_ms", 900.0},
                   {"request_goodput", 3.0},
                   {"output_throughput", 600.0}};
  // Efficiency takes its power from the point and its throughput from the stats: 600 / 300 W =
  // 2.0. The other objectives read one key of the stats, each given a different value here so that
  // a mix-up of keys shows.
  const LadderPoint powered = point(8, 200, stats, 300.0);
  EXPECT_EQ(primary_metric_value(Objective::Interactive, &stats, powered), 12.0);
  EXPECT_EQ(primary_metric_value(Objective::SingleShot, &stats, powered), 900.0);
  EXPECT_EQ(primary_metric_value(Objective::Serving, &stats, powered), 3.0);
  EXPECT_EQ(primary_metric_value(Objective::Throughput, &stats, powered), 600.0);
  EXPECT_EQ(primary_metric_value(Objective::Efficiency, &stats, powered), 2.0);
  // Zero power gives no efficiency rather than an infinite one, and the same goes for a point
  // without a power reading.
  EXPECT_EQ(primary_metric_value(Objective::Efficiency, &stats, point(8, 200, stats, 0.0)),
            std::nullopt);
  EXPECT_EQ(primary_metric_value(Objective::Efficiency, &stats, point(8, 200, stats)),
            std::nullopt);
  EXPECT_EQ(primary_metric_value(Objective::Throughput, nullptr, powered), std::nullopt);
}

TEST(RepeatConcurrency, PerObjective) {
  // The order matters: c = 8 stands before c = 2 with the same 400 tokens per second, so the tie
  // is settled by position and not by the lower concurrency. The last point has no throughput and
  // must be passed over.
  const std::vector<LadderPoint> points = {
      point(1, 15, Json{{"output_throughput", 50.0}}),
      point(8, 300, Json{{"output_throughput", 400.0}}),
      point(2, 100, Json{{"output_throughput", 400.0}}),  // tie: the earlier point wins
      point(4, 100, Json::object()),
  };
  EXPECT_EQ(repeat_concurrency(Objective::Throughput, points, std::nullopt), 8u);
  EXPECT_EQ(repeat_concurrency(Objective::Efficiency, points, std::nullopt), 8u);
  // Serving repeats at the goodput concurrency it is handed. Without one it falls back to the
  // point with the best throughput, as the next line shows.
  EXPECT_EQ(repeat_concurrency(Objective::Serving, points, 4u), 4u);
  EXPECT_EQ(repeat_concurrency(Objective::Serving, points, std::nullopt), 8u);
  // Latency objectives repeat at c = 1 whatever goodput concurrency is passed in, but they need a
  // measured c = 1 point: once it is dropped below, the result is empty.
  EXPECT_EQ(repeat_concurrency(Objective::Interactive, points, 4u), 1u);
  EXPECT_EQ(repeat_concurrency(Objective::SingleShot, points, std::nullopt), 1u);

  const std::vector<LadderPoint> no_c1(points.begin() + 1, points.end());
  EXPECT_EQ(repeat_concurrency(Objective::Interactive, no_c1, std::nullopt), std::nullopt);
  EXPECT_EQ(repeat_concurrency(Objective::Throughput, {}, std::nullopt), std::nullopt);
  const std::vector<LadderPoint> unreadable = {point(4, 100, Json::object())};
  EXPECT_EQ(repeat_concurrency(Objective::Throughput, unreadable, std::nullopt), std::nullopt);
}

TEST(NextBisectionConcurrency, Candidates) {
  // A named empty optional makes the rows with unjudged points readable; it is neither a pass nor
  // a failure.
  const std::optional<bool> unknown;
  // The search runs between the highest pass and the lowest failure above it. With 4 passing and 8
  // and 16 failing, the candidate is 4 + (8 - 4) / 2 = 6. It ends when no whole number lies
  // between the two, or when the midpoint is already listed, even as unknown, since otherwise the
  // same point would be proposed again. In the last row the two bounds add up to more than 32 bits
  // hold, so the midpoint has to be formed from their difference: 5 / 2 = 2 above the pass.
  struct Case {
    const char* label;
    std::vector<SloPoint> entries;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"midpoint", {{1, true}, {2, true}, {4, false}}, 3u},
      {"rounded down", {{1, true}, {2, true}, {4, true}, {8, false}}, 6u},
      {"lowest failure above the highest pass", {{4, true}, {16, false}, {8, false}}, 6u},
      {"failure below the pass ignored", {{2, false}, {4, true}, {16, false}}, 10u},
      {"adjacent", {{4, true}, {5, false}}, std::nullopt},
      {"midpoint already listed as unknown", {{2, true}, {8, false}, {5, unknown}}, std::nullopt},
      {"unknown entries do not bound", {{2, true}, {4, unknown}, {8, false}}, 5u},
      {"all pass", {{1, true}, {8, true}}, std::nullopt},
      {"none passes", {{1, false}, {8, false}}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"no overflow", {{4294967290u, true}, {4294967295u, false}}, 4294967292u},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(next_bisection_concurrency(k.entries), k.want) << k.label;
  }
}

// Latency bars are settled by the c = 1 point, so the 5 ms of c = 4 does not count although it
// comes first. A second c = 1 point with a lower ITL does not replace the first one either.
TEST(OptimisticBound, LatencyBarsUseTheFirstC1Point) {
  const std::vector<LadderPoint> points = {
      point(4, 100, Json{{"median_itl_ms", 5.0}}),
      point(1, 15, Json{{"median_itl_ms", 25.0}, {"median_e2el_ms", 800.0}}),
      point(1, 15, Json{{"median_itl_ms", 1.0}}),
  };
  EXPECT_EQ(optimistic_bound(BarMetric::ItlP50Ms, points, 4), 25.0);
  EXPECT_EQ(optimistic_bound(BarMetric::E2eP50Ms, points, 4), 800.0);
  const std::vector<LadderPoint> no_c1(points.begin(), points.begin() + 1);
  EXPECT_EQ(optimistic_bound(BarMetric::ItlP50Ms, no_c1, 4), std::nullopt);
}

// Until some point misses the SLO, a higher concurrency might still bring more goodput, so there
// is no bound yet.
TEST(OptimisticBound, GoodputOnlyAfterAnSloViolation) {
  Json eligible = goodput_stats(3.5);
  eligible.update(slo_stats(500.0, 20.0));
  std::vector<LadderPoint> points = {point(1, 15, slo_stats(100.0, 10.0)), point(4, 200, eligible)};
  EXPECT_EQ(optimistic_bound(BarMetric::GoodputRps, points, 8), std::nullopt);
  // TTFT of 1500 ms breaks the SLO and releases the bound. The point has no goodput of its own, so
  // the 3.5 comes from c = 4.
  points.push_back(point(8, 200, slo_stats(1500.0, 20.0)));
  EXPECT_EQ(optimistic_bound(BarMetric::GoodputRps, points, 8), 3.5);
  const std::vector<LadderPoint> none_eligible = {point(8, 200, slo_stats(1500.0, 20.0))};
  // After a violation with no eligible point, the bound is a real 0.0 and not empty: the bar can
  // be judged, and the run reached no goodput.
  EXPECT_EQ(optimistic_bound(BarMetric::GoodputRps, none_eligible, 8), 0.0);
}

// The last argument is the top concurrency of the ladder. With c = 8 still unmeasured, throughput
// could yet rise, so both bars stay open.
TEST(OptimisticBound, ThroughputBarsWaitForTheTopPoint) {
  std::vector<LadderPoint> points = {point(1, 15, Json{{"output_throughput", 100.0}}, 200.0),
                                     point(2, 100, Json{{"output_throughput", 180.0}}, 0.0)};
  EXPECT_EQ(optimistic_bound(BarMetric::TokensPerSecMulti, points, 8), std::nullopt);
  EXPECT_EQ(optimistic_bound(BarMetric::TpsPerWatt, points, 8), std::nullopt);
  // The top point closes the bound without being the best: 180 comes from c = 2. The efficiency
  // bound is 180 / 200 W = 0.9, above the 0.5 and 0.6 that c = 1 and c = 8 reach by themselves;
  // the 0 W reading of c = 2 is skipped.
  points.push_back(point(8, 300, Json{{"output_throughput", 150.0}}, 250.0));
  EXPECT_EQ(optimistic_bound(BarMetric::TokensPerSecMulti, points, 8), 180.0);
  // Best throughput over the least positive power, taken from different points.
  EXPECT_EQ(optimistic_bound(BarMetric::TpsPerWatt, points, 8), 0.9);

  // Reaching the top point is not enough when a figure is absent: without power there is no
  // efficiency bound, and without a readable throughput no throughput bound.
  const std::vector<LadderPoint> unpowered = {point(8, 300, Json{{"output_throughput", 1.0}})};
  EXPECT_EQ(optimistic_bound(BarMetric::TpsPerWatt, unpowered, 8), std::nullopt);
  const std::vector<LadderPoint> unreadable = {point(8, 300, Json::object(), 100.0)};
  EXPECT_EQ(optimistic_bound(BarMetric::TokensPerSecMulti, unreadable, 8), std::nullopt);
}

TEST(BarMetric, NamesRoundTrip) {
  // Add a new metric to this list as well; the loop covers just the values written here, so one
  // left out would go unchecked.
  for (auto m : {BarMetric::ItlP50Ms, BarMetric::E2eP50Ms, BarMetric::GoodputRps,
                 BarMetric::TokensPerSecMulti, BarMetric::TpsPerWatt}) {
    EXPECT_EQ(parse_bar_metric(bar_metric_name(m)), m);
  }
  EXPECT_EQ(parse_bar_metric("goodput"), std::nullopt);
  EXPECT_FALSE(bar_higher_is_better(BarMetric::ItlP50Ms));
  EXPECT_TRUE(bar_higher_is_better(BarMetric::TpsPerWatt));
}

TEST(ComputeSolidity, RatesAndIntegrity) {
  // Each row shows another way a point enters the rates. For c = 4 the rate is 1 - 90 / 100 = 0.1;
  // for c = 2 the same formula gives -0.2, hence the limit at 0.
  const std::vector<LadderPoint> points = {
      point(1, 20, Json{{"completed", 20}}), point(4, 100, Json{{"completed", 90}}),
      point(8, 0, Json{{"completed", 0}}),    // nothing planned: skipped
      point(16, 100, Json::object()),         // "completed" unreadable: skipped
      point(2, 10, Json{{"completed", 12}}),  // more than planned: rate limited to 0
  };
  // A failed point counts as an error rate of 1.0 with all its planned requests lost, unless it
  // planned none.
  const std::vector<FailedPoint> failed = {
      FailedPoint{nullptr, nullptr, 32, 200, false},
      FailedPoint{nullptr, nullptr, 64, 0, true},  // skipped
  };
  const Solidity s = compute_solidity(points, failed);
  // Stops the test on a wrong size, since the loop below indexes four entries without a check of
  // its own.
  ASSERT_EQ(s.error_rate_by_concurrency.size(), 4u);
  // Measured points come first in their given order, then the failed ones; the entries are not
  // sorted by concurrency.
  const std::pair<std::uint32_t, double> want[] = {{1, 0.0}, {4, 0.1}, {2, 0.0}, {32, 1.0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.error_rate_by_concurrency[i].concurrency, want[i].first);
    EXPECT_DOUBLE_EQ(s.error_rate_by_concurrency[i].error_rate, want[i].second);
  }
  EXPECT_EQ(s.error_rate_max, 1.0);
  // Completed is 20 + 90 + 0 + 12 = 122 and planned is 20 + 100 + 10 + 200 = 330. The unreadable
  // point is left out of both sums, while the failed one adds its 200 to the planned side. The
  // surplus of c = 2 is counted in full here, unlike in its error rate.
  EXPECT_DOUBLE_EQ(*s.completion_integrity, 122.0 / 330.0);

  const Solidity empty = compute_solidity({}, {});
  EXPECT_EQ(empty.error_rate_max, std::nullopt);
  EXPECT_EQ(empty.completion_integrity, std::nullopt);
  EXPECT_TRUE(empty.error_rate_by_concurrency.empty());
}

TEST(FailedPointFrom, CopiesCountsOrNull) {
  LadderPoint p = point(4, 100, Json{{"failure_counts", {{"http_error", 100}}}});
  p.bisection = true;
  const FailedPoint f = failed_point_from(p);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(f.failure_counts, (Json{{"http_error", 100}}));
  // Counts missing from the stats arrive as JSON null, which differs from an empty object that
  // would say "counted, none found".
  EXPECT_TRUE(f.http_status_counts.is_null());
  EXPECT_EQ(f.concurrency, 4u);
  EXPECT_EQ(f.num_prompts, 100u);
  EXPECT_TRUE(f.bisection);
}

// Shared check that a summary of nothing invents nothing: the SLO version is the one text set, and
// the figures stay empty rather than zero.
void expect_only_slo_version(const LadderSummary& s) {
  EXPECT_EQ(s.slo_version, "ttft1000-itl50-p99");
  for (const auto& v : {s.ttft_ms, s.tokens_per_sec_single, s.tokens_per_sec_multi, s.ttft_p50_ms,
                        s.ttft_p99_ms, s.itl_p50_ms, s.itl_p99_ms, s.e2e_p50_ms, s.e2e_p99_ms,
                        s.goodput_rps, s.avg_power_w, s.max_power_w, s.kv_capacity, s.cv_primary,
                        s.error_rate_max, s.completion_integrity, s.vram_peak_gb}) {
    EXPECT_EQ(v, std::nullopt);
  }
  EXPECT_EQ(s.goodput_concurrency, std::nullopt);
  EXPECT_EQ(s.c_slo_max, std::nullopt);
}

TEST(SummarizeLadder, NothingMeasured) {
  expect_only_slo_version(summarize_ladder({}, V4Measures{}, std::nullopt));
}

TEST(SummarizeLadder, OnlyAFailedPoint) {
  V4Measures m;
  // The failed point has the shape of a goodput point (c = 4, 200 planned), so goodput is 0.0 and
  // not empty. No SLO was judged, so c_slo_max stays empty.
  m.failed_points.push_back(FailedPoint{nullptr, nullptr, 4, 200, false});
  const LadderSummary s = summarize_ladder({}, m, 12.5);
  EXPECT_EQ(s.goodput_rps, 0.0);
  EXPECT_EQ(s.goodput_concurrency, std::nullopt);
  EXPECT_EQ(s.error_rate_max, 1.0);
  EXPECT_EQ(s.completion_integrity, 0.0);
  EXPECT_EQ(s.c_slo_max, std::nullopt);
  EXPECT_EQ(s.vram_peak_gb, 12.5);
}

TEST(SummarizeLadder, FromC1AndTheBestPoint) {
  // Each figure is chosen to show its rounding to two places. 2500.125 is exact in binary, so
  // 2500.13 proves that halves round away from zero. Mean TPOT is present, so the single-stream
  // rate is 1000 / 12 and the output throughput of 80 is not used.
  const Json c1{{"mean_ttft_ms", 123.456},
                {"median_ttft_ms", 120.004},
                {"p99_ttft_ms", 150.006},
                {"median_itl_ms", 9.994},
                {"p99_itl_ms", 20.0},
                {"median_e2el_ms", 2500.125},
                {"p99_e2el_ms", 2600.0},
                {"mean_tpot_ms", 12.0},
                {"output_throughput", 80.0},
                {"p99_tpot_ms", 12.5},
                {"completed", 15}};
  // Best throughput but over the SLO with 1200 ms TTFT, and without a "good" count, so it supplies
  // the multi-stream figures and nothing for goodput or c_slo_max.
  Json c8{{"output_throughput", 700.123},
          {"p99_ttft_ms", 1200.0},
          {"p99_tpot_ms", 30.0},
          {"completed", 300}};
  Json c2 = goodput_stats(1.987);
  // update() adds to the goodput keys instead of replacing the object, so the point carries
  // goodput, SLO figures and throughput together.
  c2.update(Json{{"output_throughput", 300.0},
                 {"p99_ttft_ms", 400.0},
                 {"p99_tpot_ms", 20.0},
                 {"completed", 200}});
  Json c4 = goodput_stats(1.987);  // same goodput as c2: the earlier point wins
  c4.update(Json{{"output_throughput", 700.123},
                 {"p99_ttft_ms", 800.0},
                 {"p99_tpot_ms", 40.0},
                 {"completed", 200}});
  // The points are not in concurrency order on purpose. c8 precedes c4, so it keeps the throughput
  // tie and its 310 W; c2 precedes c4, so it keeps the goodput tie.
  const std::vector<LadderPoint> points = {
      point(1, 15, c1, 150.0, 160.0), point(8, 300, c8, 310.0, 330.5),
      point(2, 200, c2, 200.0, 210.0), point(4, 200, c4, 250.0, std::nullopt)};
  V4Measures m;
  KvCapacity cap;
  cap.seats_at_max_model_len = 53.0;
  m.kv_capacity = cap;
  m.repeat_values = std::vector<double>{100.0, 110.0, 90.0};

  const LadderSummary s = summarize_ladder(points, m, 40.25);
  EXPECT_EQ(s.ttft_ms, 123.46);
  EXPECT_EQ(s.tokens_per_sec_single, 83.33);  // 1000 / 12
  EXPECT_EQ(s.tokens_per_sec_multi, 700.12);
  EXPECT_EQ(s.avg_power_w, 310.0);  // of c8: a tie does not replace the best
  EXPECT_EQ(s.max_power_w, 330.5);
  EXPECT_EQ(s.ttft_p50_ms, 120.0);
  EXPECT_EQ(s.ttft_p99_ms, 150.01);
  EXPECT_EQ(s.itl_p50_ms, 9.99);
  EXPECT_EQ(s.itl_p99_ms, 20.0);
  EXPECT_EQ(s.e2e_p50_ms, 2500.13);
  EXPECT_EQ(s.e2e_p99_ms, 2600.0);
  EXPECT_EQ(s.goodput_rps, 1.99);
  EXPECT_EQ(s.goodput_concurrency, 2u);
  // c = 4 holds with 800 ms and 40 ms while c = 8 does not. The limit is the highest concurrency
  // that passes, not the one with the best goodput.
  EXPECT_EQ(s.c_slo_max, 4u);
  EXPECT_EQ(s.kv_capacity, 53.0);
  // Mean 100 and sample deviation sqrt((0 + 100 + 100) / 2) = 10 give 0.1; dividing by n instead
  // of n - 1 would give 0.0816.
  EXPECT_EQ(s.cv_primary, 0.1);
  EXPECT_EQ(s.error_rate_max, 0.0);
  EXPECT_EQ(s.completion_integrity, 1.0);
  EXPECT_EQ(s.vram_peak_gb, 40.25);
}

TEST(SummarizeLadder, C1Fallbacks) {
  // No mean TTFT: the "ttft_ms" fallback; a zero TPOT: the output throughput.
  const std::vector<LadderPoint> points = {point(
      1, 15, Json{{"ttft_ms", 99.999}, {"mean_tpot_ms", 0.0}, {"output_throughput", 55.556}})};
  // A zero TPOT cannot be inverted into a rate, which is why the throughput of 55.556 stands in.
  // Without the p99 figures the SLO stays unjudged.
  const LadderSummary s = summarize_ladder(points, V4Measures{}, std::nullopt);
  EXPECT_EQ(s.ttft_ms, 100.0);
  EXPECT_EQ(s.tokens_per_sec_single, 55.56);
  EXPECT_EQ(s.avg_power_w, std::nullopt);
  EXPECT_EQ(s.c_slo_max, std::nullopt);
}

TEST(SummarizeLadder, GoodputZeroWhenMeasuredButNotEligible) {
  // 150 of 200 good: shaped like a goodput point, but below the good fraction.
  const std::vector<LadderPoint> points = {
      point(4, 200, Json{{"good", 150}, {"request_goodput", 1.5}})};
  // 150 / 200 = 0.75 is a measured miss, so goodput reads 0.0 without a concurrency. The
  // 99-request point below could not have shown goodput at all, so there the field is empty.
  const LadderSummary s = summarize_ladder(points, V4Measures{}, std::nullopt);
  EXPECT_EQ(s.goodput_rps, 0.0);
  EXPECT_EQ(s.goodput_concurrency, std::nullopt);
  // Too few requests for a goodput point: no goodput at all.
  const std::vector<LadderPoint> small = {
      point(4, 99, Json{{"good", 99}, {"request_goodput", 1.0}})};
  EXPECT_EQ(summarize_ladder(small, V4Measures{}, std::nullopt).goodput_rps, std::nullopt);
}

TEST(SummarizeLadder, CSloMaxIsZeroWhenNoPointHolds) {
  // Two points miss, one by TTFT and one by TPOT, and the one without figures is ignored. Zero
  // therefore means "judged, and none passed"; with nothing judged the result is empty instead.
  const std::vector<LadderPoint> points = {point(1, 15, slo_stats(1500.0, 20.0)),
                                           point(8, 300, Json::object()),
                                           point(2, 100, slo_stats(900.0, 60.0))};
  EXPECT_EQ(summarize_ladder(points, V4Measures{}, std::nullopt).c_slo_max, 0u);
  EXPECT_EQ(compute_c_slo_max(std::vector<LadderPoint>{point(8, 300, Json::object())}),
            std::nullopt);
}

TEST(SummarizeLadder, CoefficientOfVariation) {
  // The values 1 and 2 have mean 1.5 and sample deviation 0.7071, so the result is 0.4714. At
  // least two finite values are needed for a spread, and a zero mean has no ratio to give. A
  // negative mean is taken by its size, so the result does not turn negative.
  struct Case {
    const char* label;
    std::vector<double> values;
    std::optional<double> want;
  } cases[] = {
      {"100 110 90", {100.0, 110.0, 90.0}, 0.1},
      {"non-finite dropped", {100.0, kNaN, 110.0, 90.0}, 0.1},
      {"negative mean gives a positive cv", {-100.0, -110.0, -90.0}, 0.1},
      {"rounded to 4 places", {1.0, 2.0}, 0.4714},
      {"one finite value", {5.0, kNaN}, std::nullopt},
      {"zero mean", {1.0, -1.0}, std::nullopt},
  };
  for (const auto& k : cases) {
    V4Measures m;
    m.repeat_values = k.values;
    EXPECT_EQ(summarize_ladder({}, m, std::nullopt).cv_primary, k.want) << k.label;
  }
}

// Arithmetic of rate points: their default size, the sweep's rates, the SLO judged from the
// schedule, the rate bisection and the highest passing rate.
TEST(RatePoints, SizeSweepSloAndBisection) {
  EXPECT_EQ(rate_point_requests(0.5), 100u);   // floor
  EXPECT_EQ(rate_point_requests(4.0), 300u);   // 75 s worth
  EXPECT_EQ(rate_point_requests(1e6), 2000u);  // cap
  // NaN lands on the floor, so a bad rate still yields a usable request count.
  EXPECT_EQ(rate_point_requests(std::nan("")), 100u);

  // Eight evenly spaced rates with both ends included: the step is (9 - 2) / 7 = 1. An upper end
  // at or below the start leaves the start alone, and a start of zero leaves nothing.
  EXPECT_EQ(sweep_rates(2.0, 9.0), (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(sweep_rates(5.0, 5.0), std::vector<double>{5.0});
  EXPECT_EQ(sweep_rates(5.0, 1.0), std::vector<double>{5.0});
  EXPECT_TRUE(sweep_rates(0.0, 1.0).empty());

  const auto stats = [](double rate, std::optional<double> ttft_sched, double tpot) {
    // The send-based TTFT is fixed at a passing 1 ms, so a failed or unknown verdict shows that
    // the schedule-based figure was read and that the other one was not used in its place.
    Json s = {{"offered_rps", rate}, {"p99_tpot_ms", tpot}, {"p99_ttft_ms", 1.0}};
    if (ttft_sched) s["ttft_from_schedule_ms"] = {{"p50", 1.0}, {"p99", *ttft_sched}};
    return s;
  };
  const Json holds = stats(10, 1000.0, 50.0);  // both bounds inclusive
  const Json late = stats(20, 1000.5, 10.0);   // the send view (1 ms) would have passed
  const Json stutter = stats(15, 10.0, 50.5);
  const Json unknown = stats(12, std::nullopt, 10.0);
  EXPECT_EQ(rate_slo_holds_at(&holds), true);
  EXPECT_EQ(rate_slo_holds_at(&late), false);
  EXPECT_EQ(rate_slo_holds_at(&stutter), false);
  EXPECT_EQ(rate_slo_holds_at(&unknown), std::nullopt);
  EXPECT_EQ(rate_slo_holds_at(nullptr), std::nullopt);

  // A failed request is a miss: beyond 1 % of the requests sent, fast completions do not save
  // the point, in either view of the SLO.
  const auto with_failures = [](Json s, int completed, Json counts) {
    s["completed"] = completed;
    s["failure_counts"] = std::move(counts);
    return s;
  };
  const Json half_failed = with_failures(holds, 50, {{"first_token_timeout", 50}});
  // One failure in 100 is exactly 1 % and still allowed. The next case has two reasons with one
  // failure each, which must be added up to reach 2 %.
  const Json one_in_a_hundred = with_failures(holds, 99, {{"http_error", 1}});
  const Json two_reasons = with_failures(holds, 98, {{"http_error", 1}, {"decode_timeout", 1}});
  // Built on stats whose verdict would be unknown: with every request failed the answer is a plain
  // miss, so the failure share decides even where the latency figure is absent.
  const Json all_failed = with_failures(unknown, 0, {{"connection_failed", 30}});
  EXPECT_EQ(rate_slo_holds_at(&half_failed), false);
  EXPECT_EQ(rate_slo_holds_at(&one_in_a_hundred), true);
  EXPECT_EQ(rate_slo_holds_at(&two_reasons), false);
  EXPECT_EQ(rate_slo_holds_at(&all_failed), false);
  EXPECT_EQ(slo_holds_at(&half_failed), false);
  EXPECT_EQ(slo_holds_at(&one_in_a_hundred), true);
  EXPECT_EQ(slo_holds_at(&all_failed), false);

  const std::vector<LadderPoint> rate_points = {point(4, 100, holds), point(4, 100, late),
                                                point(4, 100, stutter), point(4, 100, unknown)};
  // The unknown point at 12 req/s is higher than the passing 10 but does not count. With no pass
  // the result is empty, unlike c_slo_max, which becomes zero.
  EXPECT_EQ(compute_rate_slo_max(rate_points), 10.0);
  EXPECT_EQ(compute_rate_slo_max(std::vector<LadderPoint>{point(4, 100, late)}), std::nullopt);

  // With a pass, the next rate lies halfway between the highest pass and the lowest failure above
  // it: 30 and 40 give 35, and the failure at 20 is ignored. With failures alone it is half the
  // lowest one, 10 / 2 = 5. A rate already measured is not proposed again, whatever its verdict.
  struct Case {
    std::vector<SloRate> rates;
    std::optional<double> next;
  };
  const Case cases[] = {
      {{{10, true}, {20, false}}, 15.0},
      {{{10, true}, {30, true}, {20, false}, {40, false}}, 35.0},     // highest pass, failure above
      {{{10, true}, {10.1, false}}, std::nullopt},                    // within 1 %
      {{{10, true}, {20, false}, {15, std::nullopt}}, std::nullopt},  // midpoint measured
      {{{10, false}, {20, false}}, 5.0},                              // nothing passes: below
      {{{5, false}, {10, false}, {2.5, std::nullopt}}, std::nullopt}, // half measured, unknown
      {{}, std::nullopt},                                             // nothing measured
      {{{10, true}, {20, true}}, std::nullopt},                       // nothing fails above
  };
  for (const auto& c : cases) EXPECT_EQ(next_bisection_rate(c.rates), c.next);

  // Rate points travel in the measures, apart from the ladder points, which are empty here. The
  // flag follows the objective: it is false for Serving although the same rate points are still
  // present.
  V4Measures measures;
  measures.objective = Objective::Rate;
  measures.rate_points = rate_points;
  const LadderSummary summary = summarize_ladder({}, measures, std::nullopt);
  EXPECT_TRUE(summary.rate_objective);
  EXPECT_EQ(summary.rate_slo_max, 10.0);
  measures.objective = Objective::Serving;
  EXPECT_FALSE(summarize_ladder({}, measures, std::nullopt).rate_objective);
}

// Where a rate run's SLO edge lies against the rates it tried, in the words every view uses: a
// run that met (or missed) the SLO at every rate never claims an edge it did not find.
TEST(RateVerdict, EdgeAgainstTheRatesTried) {
  // The place follows the highest judged rate: if it passed, the edge lies above, even with a miss
  // further down. Rates are given out of order in some rows, so the extremes must be searched for,
  // not taken from the ends of the list.
  struct Case {
    const char* label;
    std::vector<SloRate> rates;
    EdgePlace place;
    std::string text;
  };
  const Case cases[] = {
      {"bracketed", {{2, true}, {4, true}, {6, false}, {8, false}}, EdgePlace::Found,
       "met up to 4.00 req/s, missed at 6.00 req/s: the edge lies between them"},
      {"every rate met", {{2.5, true}, {8.92, true}, {5, true}}, EdgePlace::Above,
       "met at every rate tried, up to 8.92 req/s: try higher rates (and a higher maxInFlight, "
       "when one is set)"},
      {"the top met, a lower one missed", {{2, true}, {4, false}, {6, true}}, EdgePlace::Above,
       "met at the highest rate tried, 6.00 req/s: try higher rates (and a higher maxInFlight, "
       "when one is set)"},
      {"every rate missed", {{3, false}, {1.5, false}, {6, false}}, EdgePlace::Below,
       "missed at every rate tried, down to 1.50 req/s: the edge lies below the lowest rate "
       "tried"},
      {"unknown verdicts pass over", {{9, std::nullopt}, {3, true}, {5, false}}, EdgePlace::Found,
       "met up to 3.00 req/s, missed at 5.00 req/s: the edge lies between them"},
      {"nothing judged", {{3, std::nullopt}}, EdgePlace::Unjudged, "not judged"},
      {"no point", {}, EdgePlace::Unjudged, "not judged"},
  };
  for (const Case& c : cases) {
    const RateEdge edge = rate_edge(c.rates);
    EXPECT_EQ(edge.place, c.place) << c.label;
    EXPECT_EQ(rate_edge_text(edge), c.text) << c.label;
  }
}

// A point's schedule is a random draw: its own rate spreads by about rate/sqrt(n) (Poisson).
// When that spread is wider than the step to the nearest other rate, the point cannot tell the
// two rates apart.
TEST(RateVerdict, TooFewRequestsForTheStep) {
  // The spread is rate × variation / sqrt(n - 1), as 101 requests have 100 gaps between them: 10 ×
  // 1.0 / 10 = 1.0. A single request has no gap and a zero rate no schedule, so neither gives a
  // spread.
  EXPECT_DOUBLE_EQ(*schedule_spread_rps(10.0, 1.0, 101), 1.0);   // Poisson
  EXPECT_DOUBLE_EQ(*schedule_spread_rps(10.0, 0.5, 101), 0.5);   // gamma k = 4
  EXPECT_DOUBLE_EQ(*schedule_spread_rps(10.0, 0.0, 101), 0.0);   // constant gaps
  EXPECT_FALSE(schedule_spread_rps(10.0, 1.0, 1));
  EXPECT_FALSE(schedule_spread_rps(0.0, 1.0, 100));

  // 100 requests at 8 and 9 req/s spread by about 0.9 req/s: wider than the step of 1 only at 9;
  // the bisection's 8.5 is within the spread of both neighbours; 20 req/s stands far off.
  const std::vector<RateSpread> points = {
      {8.0, 0.8}, {9.0, 1.1}, {8.5, 0.6}, {20.0, 2.0}, {12.0, std::nullopt}};
  // The result runs parallel to the input and holds the step, not the spread, where the spread is
  // the larger. For 8.0 the nearest rate is 8.5, so the step is 0.5 against a spread of 0.8; for
  // 20 it is 12, and 2.0 is well below 8.
  const auto steps = steps_within_spread(points);
  ASSERT_EQ(steps.size(), points.size());
  EXPECT_EQ(steps[0], 0.5);
  EXPECT_EQ(steps[1], 0.5);
  EXPECT_EQ(steps[2], 0.5);
  EXPECT_EQ(steps[3], std::nullopt);
  EXPECT_EQ(steps[4], std::nullopt);  // spread unknown (a trace)
  // A single rate has no step; repeats at the same rate are no step either.
  EXPECT_EQ(steps_within_spread(std::vector<RateSpread>{{5.0, 9.0}, {5.0, 9.0}})[0], std::nullopt);
  EXPECT_EQ(step_warning_text(1.1, 0.5),
            "too few requests for the step between rates: the schedule's own spread (\u00b11.10 "
            "req/s) is larger than the step to the next rate (0.50 req/s)");
}

// A client behind its schedule on a busy machine reads apart from one on an idle machine.
TEST(RateVerdict, HostSaysWhetherTheMachineWasBusy) {
  // The load average is weighed against the processor count: 3.1 on 2 is busy, 0.5 on 8 is not,
  // and a load equal to the count, 1.0 on 1 below, already counts as busy. A null process_cpu
  // drops its clause but keeps the verdict.
  EXPECT_EQ(host_text(Json{{"load_1m", 3.1}, {"processors", 2}, {"process_cpu", 0.4}}),
            "the machine was busy (load average 3.10 on 2 processors, the client used 0.40 of "
            "a processor)");
  EXPECT_EQ(host_text(Json{{"load_1m", 0.5}, {"processors", 8}, {"process_cpu", 0.98}}),
            "the machine was not busy (load average 0.50 on 8 processors, the client used 0.98 "
            "of a processor): the client itself was slow");
  EXPECT_EQ(host_text(Json{{"load_1m", 1.0}, {"processors", 1}, {"process_cpu", nullptr}}),
            "the machine was busy (load average 1.00 on 1 processor)");
  // Without a load average no verdict is possible, so the text is empty rather than a guess; a
  // null value in place of the whole object gives the same.
  EXPECT_EQ(host_text(Json{{"load_1m", nullptr}, {"processors", 2}}), "");
  EXPECT_EQ(host_text(Json()), "");
}

}  // namespace
}  // namespace tavrin::ladder
