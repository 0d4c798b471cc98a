/*
 * Checks how the samples of one point are reduced to its written statistics: counts, rates and
 * latency percentiles, the open-loop view of send times, the busiest loop's share and the share of
 * gaps inside one read. Samples are built by hand with done() and failed(), so no engine takes
 * part and the expected numbers follow by arithmetic. The table of sample lists lays each case's
 * differences over the JSON of an empty point, which ties those cases to its 4 prompts and 2 s.
 */
#include "generator/point_stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "figures/figures.h"
#include "generator/point.h"

namespace tavrin::generator {
using namespace stream;
using namespace client;
namespace {

using jsonval::Json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RequestSample done(double ttft, std::optional<double> tpot, double e2el, std::uint32_t tokens,
                   std::vector<double> itl = {}) {
  RequestSample s;
  s.ttft_ms = ttft;
  s.tpot_ms = tpot;
  s.e2el_ms = e2el;
  s.itl_ms = std::move(itl);
  s.output_tokens = tokens;
  s.completed = true;
  return s;
}

RequestSample failed(RequestFailureReason reason, std::optional<std::uint16_t> status = {}) {
  RequestSample s;
  s.failure_reason = reason;
  s.http_status = status;
  return s;
}

// The object of a point without samples, num_prompts 4, duration 2 s.
const char* const kEmptyPoint =
    R"({"completed":0,"duration_s":2.0,"failure_counts":{},"good":0,"http_status_counts":{},)"
    R"("mean_e2el_ms":null,"mean_itl_ms":null,"mean_tpot_ms":null,"mean_ttft_ms":null,)"
    R"("median_e2el_ms":null,"median_itl_ms":null,"median_tpot_ms":null,"median_ttft_ms":null,)"
    R"("num_prompts":4,"output_throughput":0.0,"p99_e2el_ms":null,"p99_itl_ms":null,)"
    R"("p99_tpot_ms":null,"p99_ttft_ms":null,"request_goodput":0.0,"request_throughput":0.0,)"
    R"("short_stops":0,"total_output_tokens":0,"total_token_throughput":0.0})";

// The latency statistics of a list that holds the one value `v`.
Json single_latency(const std::string& name, double v) {
  return {{"mean_" + name + "_ms", v}, {"median_" + name + "_ms", v}, {"p99_" + name + "_ms", v}};
}

// update() replaces whole top-level keys, so a part lists just what differs from the empty point,
// and a later part wins over an earlier one.
Json merged(std::initializer_list<Json> parts) {
  Json out = Json::parse(kEmptyPoint);
  for (const Json& part : parts) out.update(part);
  return out;
}

TEST(ReducePoint, EmptyPointIsAllZeroAndNull) {
  // Compared as text, so 0 against 0.0 and null against a missing key also count as differences.
  EXPECT_EQ(jsonval::dump_compact(reduce_point({}, 4, 2.0)), kEmptyPoint);
}

TEST(ReducePoint, TableOfSampleLists) {
  RequestSample short_stop = done(100.0, 20.0, 500.0, 5, {10.0});
  short_stop.short_stop = true;
  // Has tokens and latencies but did not complete: the expected object keeps total_output_tokens
  // at 0 and the latencies null, and the sample shows up under failure_counts alone.
  RequestSample invalid = done(10.0, 1.0, 20.0, 3, {5.0, 5.0});
  invalid.completed = false;
  invalid.failure_reason = RequestFailureReason::InvalidCompletion;

  struct Case {
    const char* name;
    std::vector<RequestSample> samples;
    Json expected;
  };
  // In the first case three requests fail as http_error but one has no status, so the status count
  // is 2 where the reason count is 3.
  const std::vector<Case> cases = {
      {"only failures, 503 counted twice by status",
       {failed(RequestFailureReason::HttpError, 503), failed(RequestFailureReason::HttpError, 503),
        failed(RequestFailureReason::HttpError), failed(RequestFailureReason::ConnectionFailed)},
       merged({{{"failure_counts", {{"connection_failed", 1u}, {"http_error", 3u}}},
                {"http_status_counts", {{"503", 2u}}}}})},
      {"short stop counts as completed and feeds the lists",
       {short_stop},
       merged({{{"completed", 1u},
                {"good", 1u},
                {"short_stops", 1u},
                {"total_output_tokens", 5u},
                {"output_throughput", 2.5},
                {"total_token_throughput", 2.5},
                {"request_throughput", 0.5},
                {"request_goodput", 0.5}},
               single_latency("ttft", 100.0),
               single_latency("tpot", 20.0),
               single_latency("e2el", 500.0),
               single_latency("itl", 10.0)})},
      {"one output token has no tpot and is never good",
       {done(100.0, std::nullopt, 100.0, 1)},
       merged({{{"completed", 1u},
                {"total_output_tokens", 1u},
                {"output_throughput", 0.5},
                {"total_token_throughput", 0.5},
                {"request_throughput", 0.5}},
               single_latency("ttft", 100.0),
               single_latency("e2el", 100.0)})},
      {"latencies of samples that did not complete enter no list",
       {invalid, failed(RequestFailureReason::DecodeTimeout)},
       merged({{{"failure_counts", {{"decode_timeout", 1u}, {"invalid_completion", 1u}}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonval::dump_compact(reduce_point(c.samples, 4, 2.0)),
              jsonval::dump_compact(c.expected));
  }
}

// The figure table names every latency the statistics hold, and each is computed as it says.
TEST(ReducePoint, WritesEveryLatencyFigureOfTheTableUnderItsKey) {
  // Gaps of 2 and 4 ms give mean and median 3 and, interpolating between the two, p99 2 + 0.99 * 2
  // = 3.98.
  RequestSample s = done(10.0, 2.0, 30.0, 11, {2.0, 4.0});
  s.ttfa_ms = 20.0;
  s.saw_reasoning = true;
  const Json out = reduce_point({&s, 1}, 1, 1.0);
  using figures::Quantity;
  using figures::Statistic;
  // One sample, so mean, median and p99 of these quantities are the same number.
  const std::map<Quantity, double> single = {
      {Quantity::Ttft, 10.0}, {Quantity::Tpot, 2.0}, {Quantity::E2e, 30.0}, {Quantity::Ttfa, 20.0}};
  const std::map<Statistic, double> itl = {
      {Statistic::Mean, 3.0}, {Statistic::P50, 3.0}, {Statistic::P99, 3.98}};
  std::size_t written = 0;
  for (const figures::FigureInfo& f : figures::table()) {
    if (f.summary.empty() || !f.member.empty()) continue;
    const bool latency = single.count(f.quantity) > 0 || f.quantity == Quantity::Itl;
    if (!latency) continue;
    SCOPED_TRACE(f.summary);
    ++written;
    const auto want = f.quantity == Quantity::Itl ? itl.at(f.statistic) : single.at(f.quantity);
    EXPECT_NEAR(jsonval::num(out, f.summary).value_or(-1.0), want, 1e-9);
  }
  // The other direction: a latency key the reduction writes but the table lacks fails by name, and
  // equal counts rule out a leftover on either side.
  std::size_t latency_keys = 0;
  for (const auto& [key, value] : out.items()) {
    if (!key.ends_with("_ms")) continue;
    EXPECT_TRUE(figures::by_summary(key)) << key << " is not in the figure table";
    ++latency_keys;
  }
  EXPECT_EQ(latency_keys, written);
}

// The samples straddle the bounds of 1000 ms for ttft and 50 ms for tpot. A NaN makes every
// ordered comparison false, so good has to be tested as value <= bound; rejecting on value > bound
// would let NaN through. All five still count as completed.
TEST(ReducePoint, GoodBoundsAreInclusiveAndNaNNeverQualifies) {
  const std::vector<RequestSample> samples = {
      done(1000.0, 50.0, 2000.0, 10),        // both exactly at the bound: good
      done(1000.0000001, 10.0, 2000.0, 10),  // ttft just above
      done(10.0, 50.0000001, 2000.0, 10),    // tpot just above
      done(kNaN, 10.0, 2000.0, 10),          // NaN ttft
      done(10.0, kNaN, 2000.0, 10),          // NaN tpot
  };
  const Json out = reduce_point(samples, 5, 1.0);
  EXPECT_EQ(out["good"], 1u);
  EXPECT_EQ(out["completed"], 5u);
  EXPECT_EQ(out["request_goodput"], 1.0);
}

TEST(ReducePoint, DurationIsRoundedOnlyWhereWrittenAndItlListsAreConcatenated) {
  const std::vector<RequestSample> samples = {
      done(100.0, 20.0, 300.0, 60, {10.0, 30.0}),
      done(200.0, 40.0, 500.0, 40, {20.0, 40.0, 50.0}),
  };
  // 12.3456 is written as 12.35, yet the rates divide by the unrounded value: 100 / 12.35 would
  // fail the exact comparison below.
  const Json out = reduce_point(samples, 2, 12.3456);
  EXPECT_EQ(jsonval::dump_compact(out["duration_s"]), "12.35");
  EXPECT_EQ(out["total_output_tokens"], 100u);
  EXPECT_EQ(out["output_throughput"].get<double>(), 100.0 / 12.3456);
  EXPECT_EQ(out["total_token_throughput"], out["output_throughput"]);
  EXPECT_EQ(out["request_throughput"].get<double>(), 2.0 / 12.3456);
  EXPECT_EQ(out["request_goodput"].get<double>(), 2.0 / 12.3456);

  // The gaps are pooled before reducing: 150 / 5 = 30, whereas the mean of the two requests' means
  // (20 and 36.7) would be about 28.3.
  const std::vector<double> itl = {10.0, 30.0, 20.0, 40.0, 50.0};
  EXPECT_EQ(out["mean_itl_ms"], 30.0);
  EXPECT_EQ(out["median_itl_ms"], 30.0);
  EXPECT_EQ(out["p99_itl_ms"].get<double>(), *jsonval::percentile(itl, 99.0));
  EXPECT_EQ(out["mean_ttft_ms"], 150.0);
  EXPECT_EQ(out["median_tpot_ms"], 30.0);
}

// The busiest loop's share of the point: the largest CPU growth over the wall time, 0 ... 1.
// The open-loop view: two views of each request, the achieved rate over the send window, the
// waits, and the client-behind flag only when the lag is the client's own.
TEST(ReduceSchedule, LagWaitsAndAchievedRate) {
  // `wait` is the part of `lag` spent waiting for a slot, so the send instant is at + lag and the
  // client's own delay is lag - wait.
  const auto paced = [](RequestSample s, double at, double lag, double wait) {
    s.scheduled_ms = at;
    s.send_lag_ms = lag;
    s.queue_wait_ms = wait;
    return s;
  };
  // Sent at 0.5, 10.5, 22 and 30.5 ms: 3 gaps over 30 ms, 100 requests a second.
  const std::vector<RequestSample> waited = {
      paced(done(10, 1, 20, 5), 0, 0.5, 0),
      paced(done(12, 1, 22, 5), 10, 0.5, 0),
      paced(done(10, 1, 20, 5), 20, 2.0, 1.5),
      paced(failed(RequestFailureReason::HttpError, 503), 30, 0.5, 0),
  };
  // The first two rates are passed through; the achieved one is measured from the send instants,
  // and the failed request counts there because it was sent.
  const Json v = reduce_schedule(waited, 90.0, 95.5);
  EXPECT_EQ(v["offered_rps"], 90.0);
  EXPECT_EQ(v["scheduled_rps"], 95.5);
  EXPECT_NEAR(v["achieved_rps"].get<double>(), 100.0, 1e-9);
  EXPECT_EQ(v["waited"], 1);
  EXPECT_EQ(v["queue_wait_ms"]["max"], 1.5);
  EXPECT_EQ(v["send_lag_ms"]["max"], 2.0);
  EXPECT_EQ(v["send_lag_ms"]["p50"], 0.5);
  // From the schedule: the latencies plus each request's lag; the failed one has none.
  EXPECT_EQ(v["ttft_from_schedule_ms"]["p50"], 12.0);
  // The e2e values from the schedule are 20.5, 22.5 and 22 ms, so p99 lies just under 22.5.
  EXPECT_EQ(v["e2e_from_schedule_ms"]["p99"].get<double>() > 22.0, true);
  EXPECT_EQ(v["client_behind"], false);  // the 2 ms lag was a wait for a slot

  // Nine sends lag 0.1 ms and the last 3 ms, all with no queue wait, so one late send in ten is
  // enough to set the flag.
  std::vector<RequestSample> behind;
  for (int i = 0; i < 10; ++i)
    behind.push_back(paced(done(10, 1, 20, 5), i, i == 9 ? 3.0 : 0.1, 0));
  EXPECT_EQ(reduce_schedule(behind, 1000, 1000)["client_behind"], true);

  // With no sends the achieved rate has no value and is null, while the count of waits is a true
  // 0.
  const Json empty = reduce_schedule({}, 5.0, std::nullopt);
  EXPECT_TRUE(empty["achieved_rps"].is_null());
  EXPECT_TRUE(empty["scheduled_rps"].is_null());
  EXPECT_TRUE(empty["send_lag_ms"]["p99"].is_null());
  EXPECT_EQ(empty["waited"], 0);
  EXPECT_EQ(empty["client_behind"], false);
}

TEST(BusiestShare, LargestGrowthOverWallTime) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::vector<ns> before, after;
    ns wall;
    double share;
  };
  // Loops are paired by index. In the second case the growths are 200, 900 and 0 over 1000, so the
  // share is 0.9; summing them would give 1.1. A wall time of 0 yields 0 instead of a division by
  // zero.
  const Case cases[] = {
      {"one loop", {ns(100)}, {ns(600)}, ns(1000), 0.5},
      {"the busiest of several",
       {ns(0), ns(50), ns(10)},
       {ns(200), ns(950), ns(10)},
       ns(1000),
       0.9},
      {"a clock that cannot be read stays 0", {ns(0), ns(0)}, {ns(0), ns(300)}, ns(1000), 0.3},
      {"never above 1", {ns(0)}, {ns(1500)}, ns(1000), 1.0},
      {"no wall time", {ns(0)}, {ns(10)}, ns(0), 0.0},
      {"no loops", {}, {}, ns(1000), 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(busiest_share(c.before, c.after, c.wall), c.share) << c.name;
  }
}

// The share of gaps whose two events came in one read, over the completed samples only.
TEST(BurstShare, GapsWithinAReadOverAllGaps) {
  auto with_reads = [](RequestSample s, std::uint32_t reads) {
    s.content_reads = reads;
    return s;
  };
  // If counted, this sample would add 4 gaps, all within its one read, and lift the last case from
  // 0 to 4 / 8.
  RequestSample broken = with_reads(done(1, 1, 5, 5, {1, 1, 1, 1}), 1);
  broken.completed = false;
  struct Case {
    const char* name;
    std::vector<RequestSample> samples;
    std::optional<double> share;
  };
  // n gaps join n + 1 events, so 5 events in 3 reads leave 2 gaps inside a read. The two-request
  // case adds up gaps first, (2 + 2) / (4 + 2); averaging the shares 0.5 and 1 would give 0.75.
  const Case cases[] = {
      {"no sample", {}, std::nullopt},
      {"no gap", {with_reads(done(1, std::nullopt, 1, 1), 1)}, std::nullopt},
      {"a read per event", {with_reads(done(1, 1, 5, 5, {1, 1, 1, 1}), 5)}, 0.0},
      {"all in one read", {with_reads(done(1, 1, 5, 5, {0, 0, 0, 0}), 1)}, 1.0},
      {"two requests",
       {with_reads(done(1, 1, 5, 5, {1, 0, 1, 0}), 3), with_reads(done(1, 1, 3, 5, {0, 0}), 1)},
       4.0 / 6.0},
      {"failed samples do not count",
       {with_reads(done(1, 1, 5, 5, {1, 1, 1, 1}), 5), broken},
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto share = burst_share(c.samples);
    // No gap at all is nullopt, not 0; asserting this first keeps the dereference of c.share below
    // valid.
    ASSERT_EQ(share.has_value(), c.share.has_value());
    if (share) {
      EXPECT_DOUBLE_EQ(*share, *c.share);
    }
  }
}

}  // namespace
}  // namespace tavrin::generator
