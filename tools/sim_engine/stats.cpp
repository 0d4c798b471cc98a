/*
 * Counts the engine's work and summarises its latencies: the event hooks add to counters, kept
 * request records and four Distributions, which to_json and requests_json read out. Arrivals are
 * measured from since_ and CPU time from cpu_at_reset_, both taken anew by reset(), while lifetime
 * counters and open-connection counts carry across it. on_request has to run before a request's
 * body or record is kept, because the record borrows the latest arrival. Nothing here takes a
 * lock.
 */
#include "stats.h"

#include <sys/resource.h>

#include "jsonval/jsonval.h"

namespace tavrin::sim_engine {

double ms_between(Clock::time_point from, Clock::time_point to) {
  auto d = to - from;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // The remainder keeps the sign of the difference, so an earlier `to` gives a negative result;
  // 1.5 s becomes 0.5 + 1, then 1500.0 ms.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(secs.count())) * 1000.0;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Stats::Stats() { reset(); }

void Stats::reset() {
  since_ = Clock::now();
  cpu_at_reset_ = process_cpu_seconds();
  requests_ = tokens_ = events_ = connections_ = 0;
  // Streams that are still open belong to the new period, so the peak starts at their number and
  // not at zero.
  max_active_ = active_;
  arrivals_ms_.clear();
  user_agents_.clear();
  bodies_.clear();
  head_ms_.clear();
  ttft_ms_.clear();
  itl_ms_.clear();
  ttfa_ms_.clear();
}

void Stats::on_request(Clock::time_point arrival) {
  ++requests_;
  ++lifetime_requests_;
  arrivals_ms_.push_back(ms_between(since_, arrival));
}

void Stats::on_request_body(std::string_view path, std::string_view body, nlohmann::json headers) {
  bodies_.push_back({arrivals_ms_.empty() ? 0.0 : arrivals_ms_.back(), std::string(path),
                     std::string(body), std::move(headers), nlohmann::json::object()});
}

void Stats::on_request_record(std::string_view path) {
  // The null headers are what requests_json tests to leave out both body and headers.
  bodies_.push_back({arrivals_ms_.empty() ? 0.0 : arrivals_ms_.back(), std::string(path), {},
                     nullptr, nlohmann::json::object()});
}

void Stats::note_request(std::string_view key, nlohmann::json value) {
  // Goes to the newest record, so a note must be made before the next request is kept; a repeated
  // key overwrites.
  if (!bodies_.empty()) bodies_.back().notes[std::string(key)] = std::move(value);
}

nlohmann::json Stats::requests_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const Kept& k : bodies_) {
    nlohmann::json entry = {{"arrival_ms", k.arrival_ms}, {"path", k.path}};
    if (!k.headers.is_null()) {
      entry["body"] = k.body;
      entry["headers"] = k.headers;
    }
    for (const auto& [key, value] : k.notes.items()) entry[key] = value;
    list.push_back(std::move(entry));
  }
  return {{"requests", std::move(list)}};
}

void Stats::on_stream_open() {
  ++active_;
  if (active_ > max_active_) max_active_ = active_;
}

void Stats::on_stream_close() {
  // The counter is unsigned: going below zero would wrap it to a huge number.
  if (active_ > 0) --active_;
}

void Stats::on_token_write(std::uint32_t tokens, bool first, double ms) {
  // An event of 4 tokens adds 4 here but a single latency sample.
  tokens_ += tokens;
  lifetime_tokens_ += tokens;
  (first ? ttft_ms_ : itl_ms_).add(ms);
}

void Distribution::add(double ms) {
  ++count_;
  sum_ += ms;
  if (samples_.size() < kCapacity) {
    samples_.push_back(ms);
    return;
  }
  // Reservoir sampling: the new sample replaces a random one with probability capacity/count.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  // count_ already includes this sample: at 8388608 samples, twice the capacity, half of the slots
  // drawn fall inside the reservoir.
  std::uint64_t slot = rng_ % count_;
  if (slot < kCapacity) samples_[slot] = ms;
}

void Distribution::clear() {
  count_ = 0;
  sum_ = 0;
  samples_.clear();
}

nlohmann::json Distribution::to_json() const {
  using jsonval::opt_num;
  std::optional<double> mean;
  if (count_ > 0) mean = sum_ / static_cast<double>(count_);
  return {{"count", count_},
          {"mean", opt_num(mean)},
          {"median", opt_num(jsonval::percentile(samples_, 50))},
          {"p99", opt_num(jsonval::percentile(samples_, 99))}};
}

nlohmann::json Stats::to_json() const {
  return {{"requests", requests_},
          {"tokens", tokens_},
          {"events", events_},
          {"connections", connections_},
          {"open_completion_connections", completion_connections_open_},
          {"cpu_seconds", process_cpu_seconds() - cpu_at_reset_},
          {"active_streams", active_},
          {"max_active_streams", max_active_},
          {"arrivals_ms", arrivals_ms_},
          {"user_agents", user_agents_},
          {"head_ms", head_ms_.to_json()},
          {"ttft_ms", ttft_ms_.to_json()},
          {"itl_ms", itl_ms_.to_json()},
          {"ttfa_ms", ttfa_ms_.to_json()}};
}

}  // namespace tavrin::sim_engine
