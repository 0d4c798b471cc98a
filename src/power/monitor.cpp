/*
 * Samples the GPU on a background thread and serves queries from copies of the samples. The thread
 * waits for its deadline or for stop, takes a sample, and appends it under a mutex of its own, so
 * queries do not hold up the wait.
 */
#include "power/monitor.h"

#include <algorithm>

namespace tavrin::power {

Clock::time_point next_tick(Clock::time_point deadline, Clock::time_point fired,
                            Clock::duration period) {
  if (fired < deadline) return deadline + period;
  // Whole periods overrun, plus one: with deadline 0, period 10 and fired 25, 25 / 10 + 1 = 3
  // gives 30.
  return deadline + period * ((fired - deadline) / period + 1);
}

RunMonitor::RunMonitor(std::shared_ptr<const GpuSampler> sampler, Clock::duration period)
    : shared_(std::make_shared<Shared>()) {
  // next_tick divides by the period, so it is kept at one clock tick or more.
  period = std::max(period, Clock::duration(1));
  task_ = std::thread(&RunMonitor::run, shared_, std::move(sampler), period);
}

RunMonitor::~RunMonitor() {
  stop();
}

void RunMonitor::run(std::shared_ptr<Shared> shared, std::shared_ptr<const GpuSampler> sampler,
                     Clock::duration period) {
  const auto stopping = [&] { return shared->stop_flag.load(std::memory_order_relaxed); };
  Clock::time_point deadline = Clock::now();
  while (!stopping()) {
    {
      std::unique_lock lock(shared->wake_mutex);
      // True means stop was asked for; false means the deadline has come and a sample is due.
      if (shared->wake.wait_until(lock, deadline, stopping)) return;
    }
    Sample sample;
    sample.at = Clock::now();
    // Set before the sampler calls, so their duration does not shift the schedule.
    deadline = next_tick(deadline, sample.at, period);
    sample.watts = sampler->total_watts();
    sample.vram_gb = sampler->vram_used_gb();
    if (auto readings = sampler->throttle()) sample.throttle = std::move(*readings);
    {
      std::lock_guard lock(shared->samples_mutex);
      shared->samples.push_back(std::move(sample));
    }
  }
}

void RunMonitor::stop() {
  std::lock_guard task_lock(task_mutex_);
  {
    // Setting the flag under the wake mutex means the thread either sees it before it waits or
    // is already waiting and receives the notification.
    std::lock_guard lock(shared_->wake_mutex);
    shared_->stop_flag.store(true, std::memory_order_relaxed);
  }
  shared_->wake.notify_all();
  // After the first join the thread is no longer joinable, so a later stop, such as the
  // destructor's, skips this.
  if (task_.joinable()) task_.join();
}

std::vector<Sample> RunMonitor::snapshot() const {
  std::lock_guard lock(shared_->samples_mutex);
  return shared_->samples;
}

PowerWindow RunMonitor::power_between(Clock::time_point from, Clock::time_point to) const {
  // The named copy keeps the samples alive while the query reads them through a span, with the
  // mutex already released.
  const std::vector<Sample> copy = snapshot();
  return power::power_between(copy, from, to);
}

std::optional<double> RunMonitor::vram_peak_gb() const {
  const std::vector<Sample> copy = snapshot();
  return power::vram_peak_gb(copy);
}

std::vector<ThrottleReading> RunMonitor::throttle_samples() const {
  const std::vector<Sample> copy = snapshot();
  return power::throttle_samples(copy);
}

}  // namespace tavrin::power
