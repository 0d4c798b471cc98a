// The figures that depend on when things happened, on small fixed sets of requests.
#include "timeline/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using tavrin::timeline::Figures;
using tavrin::timeline::TimedRequest;
using tavrin::timeline::Window;
namespace tl = tavrin::timeline;

// A completed request from `start` to `start + e2e` (ms), first event at `ttft`, then `gaps`.
TimedRequest done(double start, double ttft, std::vector<double> gaps, std::uint32_t tokens) {
  TimedRequest r;
  r.start_ms = start;
  r.ttft_ms = ttft;
  double e2e = ttft;
  for (double g : gaps) e2e += g;
  r.e2el_ms = e2e;
  r.end_ms = start + e2e;
  r.itl_ms = std::move(gaps);
  r.output_tokens = tokens;
  return r;
}

TimedRequest failed_at(double start, double end) {
  TimedRequest r;
  r.start_ms = start;
  r.end_ms = end;
  r.failed = true;
  return r;
}

TEST(FailureCountedPercentile, FailuresSitAboveEverySuccess) {
  const std::vector<double> hundred = [] {
    std::vector<double> v;
    for (int i = 1; i <= 100; ++i) v.push_back(i);
    return v;
  }();
  struct Case {
    const char* label;
    std::vector<double> successes;
    std::size_t failures;
    std::optional<double> ms;
    bool failed;
  } cases[] = {
      {"no failure: the usual percentile", hundred, 0, 99.01, false},
      // 101 values: rank 99 % of 100 = 99, the 100th success.
      {"one failure beyond the rank", hundred, 1, 100.0, false},
      {"two failures reach the rank", hundred, 2, std::nullopt, true},
      {"only failures", {}, 3, std::nullopt, true},
      {"nothing at all", {}, 0, std::nullopt, false},
      {"a single success", {7.0}, 0, 7.0, false},
  };
  for (const Case& c : cases) {
    const tl::Tail tail = tl::failure_counted(c.successes, c.failures, 99);
    EXPECT_EQ(tail.failed, c.failed) << c.label;
    ASSERT_EQ(tail.ms.has_value(), c.ms.has_value()) << c.label;
    if (c.ms) {
      EXPECT_NEAR(*tail.ms, *c.ms, 1e-9) << c.label;
    }
  }
}

// A point that lost 5 % of its requests cannot show a better tail than one that lost none.
TEST(FailureCountedPercentile, ALossyPointShowsNoBetterTail) {
  std::vector<TimedRequest> clean, lossy;
  for (int i = 0; i < 100; ++i) {
    clean.push_back(done(i * 10.0, 50.0 + (i % 10), {5, 5}, 3));
    lossy.push_back(i % 20 == 0 ? failed_at(i * 10.0, i * 10.0 + 30000.0)
                                : done(i * 10.0, 40.0 + (i % 10), {5, 5}, 3));
  }
  const Figures a = tl::whole_figures(clean);
  const Figures b = tl::whole_figures(lossy);
  EXPECT_LT(*b.ttft_p99_ms, *a.ttft_p99_ms);  // the usual p99 looks better...
  EXPECT_TRUE(b.ttft_p99_failures.failed);    // ...the counted one does not
  EXPECT_TRUE(b.e2e_p99_failures.failed);
  EXPECT_FALSE(a.ttft_p99_failures.failed);
  EXPECT_NEAR(*a.ttft_p99_failures.ms, *a.ttft_p99_ms, 1e-9);
  EXPECT_EQ(b.failed, 5u);
}

// Concurrency 2, five requests back to back in two slots; the in-flight count reaches 2 at
// 100 ms (second start) and last falls below it at 2,600 ms (slot B's last request ends with
// nothing to replace it).
std::vector<TimedRequest> two_slots() {
  return {
      done(0, 100, {100, 100, 100, 100, 100}, 6),     // slot A: 0..600
      done(100, 100, {200, 200, 200, 200, 100}, 6),   // slot B: 100..1100
      done(600, 400, {300, 300, 300, 300, 300}, 6),   // slot A: 600..2500
      done(1100, 200, {250, 250, 250, 250, 300}, 6),  // slot B: 1100..2600
      done(2500, 50, {50, 50, 50, 50, 50}, 6),        // slot A: 2500..2800
  };
}

TEST(SteadyWindow, ClosedLoopSpansFullConcurrency) {
  const auto w = tl::closed_loop_window(two_slots(), 2);
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(w->from_ms, 100);
  EXPECT_DOUBLE_EQ(w->to_ms, 2600);
  // A slot handed over at one instant (600, 1100, 2500) does not leave the window early.
  const Figures f = tl::figures_in(two_slots(), *w);
  EXPECT_EQ(f.requests, 4u);  // started at 100, 600, 1100 and 2500
  // Never reaching the concurrency: no window; nor at concurrency 0.
  EXPECT_FALSE(tl::closed_loop_window(two_slots(), 3));
  EXPECT_FALSE(tl::closed_loop_window(two_slots(), 0));
}

TEST(SteadyWindow, RateIsTheMiddleOfTheSchedule) {
  std::vector<TimedRequest> rs;
  // A 10 s schedule whose origin is at 5,000 ms on the run's clock; each sent 2 ms late.
  for (int i = 0; i <= 10; ++i) {
    TimedRequest r = done(5000.0 + i * 1000.0 + 2.0, 20, {10}, 2);
    r.scheduled_ms = i * 1000.0;
    r.send_lag_ms = 2.0;
    rs.push_back(r);
  }
  const auto w = tl::rate_window(rs);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->from_ms, 6000, 1e-9);
  EXPECT_NEAR(w->to_ms, 14000, 1e-9);
  EXPECT_EQ(tl::figures_in(rs, *w).requests, 8u);  // sent at 6,002 .. 13,002 ms
  rs.resize(1);  // one instant: a schedule of no length
  EXPECT_FALSE(tl::rate_window(rs));
}

// The queue grows through the point: the steady window's TTFT is not the whole point's.
TEST(SteadyWindow, FiguresOverTheWindowShowAGrowingQueue) {
  std::vector<TimedRequest> rs;
  for (int i = 0; i < 100; ++i) rs.push_back(done(i * 100.0, i < 60 ? 10.0 : 100.0, {20, 20}, 3));
  const Figures whole = tl::whole_figures(rs);
  const Figures steady = tl::figures_in(rs, Window{6000, 9000});
  EXPECT_DOUBLE_EQ(*whole.ttft_p50_ms, 10);
  EXPECT_DOUBLE_EQ(*steady.ttft_p50_ms, 100);
  EXPECT_TRUE(tl::differs(whole.ttft_p50_ms, steady.ttft_p50_ms));
  EXPECT_EQ(steady.requests, 30u);
  // Rates of what arrived inside: requests 60..88 put their three events and their end inside.
  EXPECT_NEAR(*steady.output_tps, 29.0, 1e-9);
  EXPECT_NEAR(*steady.requests_per_s, 29.0 / 3, 1e-9);
  // The 10 % mark.
  EXPECT_TRUE(tl::differs(100.0, 111.0));
  EXPECT_FALSE(tl::differs(100.0, 109.0));
  EXPECT_TRUE(tl::differs(100.0, 89.0));
  EXPECT_FALSE(tl::differs(std::nullopt, 5.0));
}

TEST(PerSecond, SeriesOfAFixedSet) {
  std::vector<TimedRequest> rs = two_slots();
  rs.push_back(failed_at(1500, 2200));
  TimedRequest never;  // never started: left out
  never.failed = true;
  rs.push_back(never);
  const auto s = tl::per_second(rs);
  ASSERT_EQ(s.size(), 3u);  // seconds 0, 1, 2
  EXPECT_DOUBLE_EQ(s[0].t_s, 0);
  EXPECT_DOUBLE_EQ(s[2].t_s, 2);
  // In flight: second 0 holds A 0..600, B 100..1000, A 600..1000 = 1.9; second 1: B 1100..2000
  // (0.9), A 1000..2000 (1.0), B 1000..1100 (0.1), the failure 1500..2000 (0.5).
  EXPECT_NEAR(s[0].in_flight, 1.9, 1e-9);
  EXPECT_NEAR(s[1].in_flight, 2.5, 1e-9);
  EXPECT_NEAR(s[2].in_flight, 0.6 + 0.5 + 0.3 + 0.2, 1e-9);
  EXPECT_EQ(s[0].completions, 1u);  // 600
  EXPECT_EQ(s[1].completions, 1u);  // 1100
  EXPECT_EQ(s[2].completions, 3u);  // 2500, 2600, 2800
  EXPECT_EQ(s[2].failures, 1u);
  // TTFT of the requests that started in each second: 0 and 100 start in second 0, 600 too.
  EXPECT_DOUBLE_EQ(*s[0].ttft_p50_ms, 100);
  EXPECT_DOUBLE_EQ(*s[1].ttft_p50_ms, 200);  // only 1100 (the failure has none)
  EXPECT_DOUBLE_EQ(*s[2].ttft_p50_ms, 50);
  // Six events of one token each per request: every token lands in one second.
  double tokens = 0;
  for (const auto& second : s) tokens += second.output_tokens;
  EXPECT_NEAR(tokens, 30, 1e-9);
  // Gaps that ended in second 0: the first request's five of 100 ms and the second's three of
  // 200 ms (its events at 200, 400, 600, 800, then 1,000 in second 1).
  EXPECT_DOUBLE_EQ(*s[0].gap_p50_ms, 100);
  EXPECT_DOUBLE_EQ(*s[0].gap_p99_ms, 200);
  EXPECT_TRUE(tl::per_second({}).empty());
  // A closed-loop point queues nothing in the client.
  for (const auto& second : s) {
    EXPECT_EQ(second.queued, 0);
    EXPECT_FALSE(second.send_lag_p99_ms);
  }
}

// A rate point held by a cap: each request queued in the client from its scheduled instant
// (its send minus its lag) to its send, counted in the seconds it spans; the send lags by the
// second the request was sent in.
TEST(PerSecond, ClientQueueFromTheSendLags) {
  const auto sent = [](double start, double lag) {
    TimedRequest r;
    r.start_ms = start;
    r.end_ms = start + 100;
    r.ttft_ms = 50;
    r.output_tokens = 1;
    r.send_lag_ms = lag;
    r.scheduled_ms = start - lag;  // on the schedule's clock, here the run's
    return r;
  };
  const std::vector<TimedRequest> rs = {
      sent(0, 0),         // on time: never queued
      sent(500, 0),       // on time
      sent(1200, 900),    // due at 300: queued 300..1200 (0.7 s in second 0, 0.2 in 1)
      sent(2500, 1800),   // due at 700: queued 700..2500 (0.3, 1.0, 0.5)
      sent(2600, 100),    // due at 2500: queued 2500..2600 (0.1 in second 2)
  };
  const auto s = tl::per_second(rs);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_NEAR(s[0].queued, 0.7 + 0.3, 1e-9);
  EXPECT_NEAR(s[1].queued, 0.2 + 1.0, 1e-9);
  EXPECT_NEAR(s[2].queued, 0.5 + 0.1, 1e-9);
  // The queue is the time the requests waited, second by second: the lags add up to it.
  EXPECT_NEAR(s[0].queued + s[1].queued + s[2].queued, (900 + 1800 + 100) / 1000.0, 1e-9);
  EXPECT_DOUBLE_EQ(*s[0].send_lag_p50_ms, 0);  // the two sent in second 0
  EXPECT_DOUBLE_EQ(*s[1].send_lag_p99_ms, 900);
  EXPECT_NEAR(*s[2].send_lag_p50_ms, (100 + 1800) / 2.0, 1e-9);  // between the two ranks
  EXPECT_NEAR(*s[2].send_lag_p99_ms, 100 + 0.99 * 1700, 1e-9);
}

}  // namespace
