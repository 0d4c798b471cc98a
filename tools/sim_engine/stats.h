// The engine's own record of what it did: the ground truth against which a client's
// measurements can be checked. All instants are steady_clock, taken at the socket write.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::sim_engine {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to);

class Stats {
 public:
  Stats();

  // Forgets every sample and counter except the live stream count; CPU time restarts.
  void reset();

  void on_request(Clock::time_point arrival);
  void on_stream_open();
  void on_stream_close();
  void on_event() { ++events_; }
  // A token event handed to the socket: `first` for the stream's first, else `gap_ms` since
  // the stream's previous token write.
  void on_token_write(std::uint32_t tokens, bool first, double ms);

  // {"requests","tokens","events","cpu_seconds","active_streams","max_active_streams",
  //  "arrivals_ms","ttft_ms":{"count","mean","median","p99"},"itl_ms":{...}}
  nlohmann::json to_json() const;

  std::uint64_t lifetime_tokens() const { return lifetime_tokens_; }
  std::uint64_t lifetime_requests() const { return lifetime_requests_; }

 private:
  Clock::time_point since_;
  double cpu_at_reset_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t tokens_ = 0;
  std::uint64_t events_ = 0;
  std::uint64_t active_ = 0;
  std::uint64_t max_active_ = 0;
  std::uint64_t lifetime_tokens_ = 0;
  std::uint64_t lifetime_requests_ = 0;
  std::vector<double> arrivals_ms_;
  std::vector<double> ttft_ms_;
  std::vector<double> itl_ms_;
};

// Seconds of CPU (user + system) this process has used.
double process_cpu_seconds();

}  // namespace tavrin::sim_engine
