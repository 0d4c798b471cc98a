// The run monitor: samples a GpuSampler on a background thread for the whole run and answers
// questions about the recorded history (power over an interval, memory peak, throttle readings).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "power/sampler.h"
#include "power/throttle.h"

namespace tavrin::power {

using Clock = std::chrono::steady_clock;

// One tick of the monitor.
struct Sample {
  std::optional<double> watts;            // total_watts at this tick
  std::optional<double> vram_gb;          // vram_used_gb at this tick, GiB
  std::vector<ThrottleReading> throttle;  // empty when the sampler returned none
  Clock::time_point at;                   // taken just before the three sampler calls
};

// (average watts, maximum watts), each rounded to one decimal.
using PowerWindow = std::pair<std::optional<double>, std::optional<double>>;

// Queries over a history in time order; the monitor answers them on a copy of its list.
//
// Power of the samples with from <= at <= to whose watts is present and above 0. When there are
// none, the most recent sample of the whole history that has watts stands in (a window shorter
// than the period still gets a figure) unless its value is 0; otherwise (none, none).
PowerWindow power_between(std::span<const Sample> history, Clock::time_point from,
                          Clock::time_point to);
// Largest present memory reading (NaN ignored), rounded to two decimals; none without any.
std::optional<double> vram_peak_gb(std::span<const Sample> history);
// All throttle readings, sample after sample, each sample's readings in device order.
std::vector<ThrottleReading> throttle_samples(std::span<const Sample> history);

// The schedule of the monitor's ticks: after the tick due at `deadline` fired at `fired`, the
// next is due at the first deadline + k * period (k >= 1) after `fired`. A late tick fires once,
// as soon as it can, and the ticks it overran are skipped, never caught up.
Clock::time_point next_tick(Clock::time_point deadline, Clock::time_point fired,
                            Clock::duration period);

// Ticks every `period` on the schedule of next_tick, the first tick at once. Sampler calls
// are made outside the lock. Queries may be called from any thread, during or after the run.
class RunMonitor {
 public:
  // Starts the background thread and returns at once. `period` must be positive.
  RunMonitor(std::shared_ptr<const GpuSampler> sampler, Clock::duration period);
  static RunMonitor start(std::shared_ptr<const GpuSampler> sampler, Clock::duration period) {
    return RunMonitor(std::move(sampler), period);
  }
  ~RunMonitor();  // stops
  RunMonitor(const RunMonitor&) = delete;
  RunMonitor& operator=(const RunMonitor&) = delete;

  // A copy of everything recorded so far, in time order.
  std::vector<Sample> snapshot() const;
  PowerWindow power_between(Clock::time_point from, Clock::time_point to) const;
  std::optional<double> vram_peak_gb() const;
  std::vector<ThrottleReading> throttle_samples() const;

  // Ends the thread without waiting out the period; a tick in progress finishes its sampler
  // calls first. Samples stay readable afterwards. A second call returns at once.
  void stop();

 private:
  struct Shared {
    std::atomic<bool> stop_flag{false};  // relaxed; the wake mutex orders the wake-up
    std::mutex wake_mutex;
    std::condition_variable wake;
    mutable std::mutex samples_mutex;
    std::vector<Sample> samples;
  };
  static void run(std::shared_ptr<Shared> shared, std::shared_ptr<const GpuSampler> sampler,
                  Clock::duration period);

  std::shared_ptr<Shared> shared_;
  std::mutex task_mutex_;  // serialises stop()
  std::thread task_;
};

}  // namespace tavrin::power
