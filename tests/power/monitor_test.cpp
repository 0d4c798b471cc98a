/*
 * Exercises the window, peak and schedule arithmetic on hand-built values, then the monitor that
 * fills a sample history from a GPU sampler away from the calling thread. The monitor tests start
 * it with a shared sampler, wait until enough ticks have begun, call stop and only then check the
 * recorded samples, so the history no longer grows under the checks. ScriptedSampler signals its
 * calls through a condition variable, which spares most tests from guessing at timing.
 */
#include "power/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::power {
namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One base instant for every hand-built sample. It is taken before the tests run, so it also lies
// before any sample a monitor records.
const Clock::time_point t0 = Clock::now();

Sample at_ms(int ms, std::optional<double> watts, std::optional<double> vram = {}) {
  return Sample{watts, vram, {}, t0 + std::chrono::milliseconds(ms)};
}

TEST(PowerBetween, WindowsAndFallback) {
  struct Case {
    const char* name;
    std::vector<Sample> history;
    int from, to;
    PowerWindow want;
  };
  // In the first row (250 + 260.04) / 2 = 255.02 becomes 255.0. Counting the zero reading in the
  // third row would drag the average from 200 down to 133.3. The halves row uses 0.25 because
  // binary holds it exactly: it is a true tie, and must give 0.3 where rounding to even would give
  // 0.2.
  const std::vector<Case> cases = {
      {"average and maximum rounded to one decimal",
       {at_ms(0, 250.0), at_ms(10, 260.04)},
       0,
       10,
       {255.0, 260.0}},
      {"samples exactly at both ends are inside",
       {at_ms(0, 90.0), at_ms(10, 100.0), at_ms(20, 200.0), at_ms(30, 900.0)},
       10,
       20,
       {150.0, 200.0}},
      {"absent and zero power in the window are left out",
       {at_ms(0, 100.0), at_ms(5, std::nullopt), at_ms(6, 0.0), at_ms(10, 300.0)},
       0,
       10,
       {200.0, 300.0}},
      {"no power in the window: the most recent sample with power, even after it",
       {at_ms(0, 100.0), at_ms(10, std::nullopt), at_ms(20, 300.0), at_ms(30, std::nullopt)},
       9,
       11,
       {300.0, 300.0}},
      {"the fallback value 0 gives nothing",
       {at_ms(0, 100.0), at_ms(10, std::nullopt), at_ms(20, 0.0)},
       9,
       11,
       {std::nullopt, std::nullopt}},
      {"halves round away from zero", {at_ms(0, 0.25), at_ms(1, 0.25)}, 0, 1, {0.3, 0.3}},
      {"empty history", {}, 0, 10, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(power_between(c.history, t0 + std::chrono::milliseconds(c.from),
                            t0 + std::chrono::milliseconds(c.to)),
              c.want);
  }
}

TEST(VramPeak, LargestPresentReadingRoundedToTwoDecimals) {
  EXPECT_EQ(vram_peak_gb({}), std::nullopt);
  EXPECT_EQ(vram_peak_gb(std::vector{at_ms(0, 1.0)}), std::nullopt);
  // The NaN follows the largest value on purpose: comparisons with NaN are false, so a careless
  // maximum could lose 12.346 or return NaN.
  EXPECT_EQ(vram_peak_gb(std::vector{at_ms(0, {}, 10.0), at_ms(1, {}, 12.346), at_ms(2, {}, kNaN),
                                     at_ms(3, {}, std::nullopt)}),
            12.35);
}

// The result is the first point of the grid deadline + k * 40 ms that lies strictly after the
// firing time. For {40, 140} the points 80 and 120 are passed over and 160 is next, with no burst
// to catch up. Firing exactly on a point, as in {0, 40}, gives 80, so the same tick cannot fire
// twice.
TEST(NextTick, LateTicksFireOnceAndRealignToTheSchedule) {
  const Clock::time_point d{};
  const auto ms = [&](int v) { return d + std::chrono::milliseconds(v); };
  const struct {
    int deadline, fired, want;
  } cases[] = {{0, 0, 40}, {0, 39, 40}, {0, 40, 80}, {40, 140, 160}, {40, 159, 160}};
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick(ms(c.deadline), ms(c.fired), 40ms), ms(c.want))
        << c.deadline << " fired at " << c.fired;
  }
}

// Answers from a script of readings and can hold a tick inside its first call.
class ScriptedSampler final : public GpuSampler {
 public:
  explicit ScriptedSampler(bool hold_first_call = false) : holding_(hold_first_call) {}

  std::optional<double> total_watts() const override {
    std::unique_lock lock(mutex_);
    // Counted and announced before the wait, so wait_for_calls can return while this call is still
    // held. The wait gives up the mutex, which lets release take it.
    ++calls_;
    entered_.notify_all();
    released_.wait(lock, [&] { return !holding_; });
    // Odd calls give 210 and even calls 200, so the first sample of a run reads 210.
    return 200.0 + 10.0 * static_cast<double>(calls_ % 2);
  }
  std::optional<std::vector<ThrottleReading>> throttle() const override {
    return std::vector<ThrottleReading>{{0x4, 1410.0, 0}, {0x0, 1395.0, 1}};
  }
  std::optional<double> vram_used_gb() const override { return 12.346; }

  void wait_for_calls(int n) const {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [&] { return calls_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    released_.notify_all();
  }

 private:
  // Mutable because the reading methods are const in the interface, yet have to count and block.
  mutable std::mutex mutex_;
  mutable std::condition_variable entered_, released_;
  mutable int calls_ = 0;
  bool holding_;
};

TEST(RunMonitor, RecordsTicksAndAnswersFromThem) {
  const auto sampler = std::make_shared<ScriptedSampler>();
  RunMonitor monitor = RunMonitor::start(sampler, 5ms);
  // Returns once the third tick has entered total_watts, perhaps before its sample is stored. The
  // stop that follows lets that tick finish, hence at least three samples.
  sampler->wait_for_calls(3);
  monitor.stop();
  const std::vector<Sample> samples = monitor.snapshot();
  ASSERT_GE(samples.size(), 3u);
  for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_LT(samples[i - 1].at, samples[i].at);
  // Both ends are inclusive and the times strictly rise, so the window holds just the first two
  // samples: (210 + 200) / 2 = 205, maximum 210.
  EXPECT_EQ(monitor.power_between(samples.front().at, samples[1].at), PowerWindow(205.0, 210.0));
  EXPECT_EQ(monitor.vram_peak_gb(), 12.35);
  const std::vector<ThrottleReading> readings = monitor.throttle_samples();
  ASSERT_EQ(readings.size(), 2 * samples.size());
  // Readings are joined in tick order, two for each tick, so index 2 opens the second tick.
  EXPECT_EQ(readings[2].gpu_index, 0u);
  EXPECT_EQ(readings[3].sm_clock_mhz, 1395.0);
  monitor.stop();  // a second stop returns at once
  EXPECT_EQ(monitor.snapshot().size(), samples.size());
}

// With a period far longer than the bound, a late first tick or a stop that waits the period
// out shows as a failed bound instead of a hang.
TEST(RunMonitor, FirstTickAtOnceAndStopDoesNotWaitOutThePeriod) {
  const auto sampler = std::make_shared<ScriptedSampler>();
  const Clock::time_point begin = Clock::now();
  RunMonitor monitor = RunMonitor::start(sampler, 60s);
  sampler->wait_for_calls(1);
  monitor.stop();
  EXPECT_LT(Clock::now() - begin, 30s);
  // The second tick would be due only after 60 s, so exactly one sample shows that stop adds none
  // of its own.
  EXPECT_EQ(monitor.snapshot().size(), 1u);
}

TEST(RunMonitor, StopDuringATickLetsItFinishItsCalls) {
  const auto sampler = std::make_shared<ScriptedSampler>(/*hold_first_call=*/true);
  RunMonitor monitor = RunMonitor::start(sampler, 60s);
  sampler->wait_for_calls(1);  // the first tick is inside total_watts
  // Stop blocks until the held tick ends, so calling it on this thread would deadlock before
  // release is reached.
  std::thread stopper([&] { monitor.stop(); });
  // Gives stop time to arrive while the tick is held. If it comes later the checks still pass, but
  // the overlap is not exercised.
  std::this_thread::sleep_for(20ms);
  sampler->release();
  stopper.join();
  const std::vector<Sample> samples = monitor.snapshot();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].watts, 210.0);
  EXPECT_EQ(samples[0].throttle.size(), 2u);
}

TEST(RunMonitor, NullSamplerRecordsSamplesThatAnswerNothing) {
  RunMonitor monitor = RunMonitor::start(std::make_shared<NullSampler>(), 1ms);
  while (monitor.snapshot().size() < 2) std::this_thread::sleep_for(1ms);
  monitor.stop();
  const Clock::time_point now = Clock::now();
  // The window spans every recorded sample, so the empty answer comes from absent readings and not
  // from a window that misses them.
  EXPECT_EQ(monitor.power_between(t0, now), PowerWindow(std::nullopt, std::nullopt));
  EXPECT_EQ(monitor.vram_peak_gb(), std::nullopt);
  EXPECT_TRUE(monitor.throttle_samples().empty());
  EXPECT_EQ(monitor.snapshot()[0].watts, std::nullopt);
}

}  // namespace
}  // namespace tavrin::power
