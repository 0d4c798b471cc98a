// The engine's own record of what it did: the ground truth against which a client's
// measurements can be checked. All instants are steady_clock, taken at the socket write.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::sim_engine {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to);

// Samples of one latency. Count and mean are exact; the median and p99 are exact up to
// kCapacity samples and then come from a uniform reservoir of that size, which bounds memory
// in long runs.
class Distribution {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 22;

  void add(double ms);
  void clear();
  // {"count","mean","median","p99"}; null statistics when empty.
  nlohmann::json to_json() const;

 private:
  std::uint64_t count_ = 0;
  double sum_ = 0;
  std::vector<double> samples_;
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ull;
};

class Stats {
 public:
  Stats();

  // Forgets every sample and counter except the live stream count; CPU time restarts.
  void reset();

  void on_request(Clock::time_point arrival);
  // Keeps a completion request's path, header fields (lower-case names) and body beside its
  // arrival (with --record-bodies).
  void on_request_body(std::string_view path, std::string_view body, nlohmann::json headers);
  // Keeps a record of a completion request without its body and headers (--session-header).
  void on_request_record(std::string_view path);
  // Adds `key` to the record of the latest completion request kept, if any.
  void note_request(std::string_view key, nlohmann::json value);
  // The tool call a stream answers its request with (its id; empty: none), when kept.
  void on_reply_tool_call(const std::string& id) {
    if (recording_) note_request("tool_call", id.empty() ? nlohmann::json(nullptr) : nlohmann::json(id));
  }
  // Whether completion requests are kept (--record-bodies, --session-header).
  void set_recording(bool on) { recording_ = on; }
  void on_stream_open();
  void on_stream_close();
  void on_event(std::uint64_t n = 1) { events_ += n; }
  // A request other than the /admin/ ones carried this User-Agent header (empty: none).
  void on_user_agent(std::string agent) { user_agents_.insert(std::move(agent)); }
  void on_connection() { ++connections_; }
  // A connection carried its first completion request / such a connection closed.
  void on_completion_connection_open() { ++completion_connections_open_; }
  void on_completion_connection_close() { --completion_connections_open_; }
  // A token event handed to the socket: `first` for the stream's first, else `gap_ms` since
  // the stream's previous token write.
  void on_token_write(std::uint32_t tokens, bool first, double ms);
  // A stream's first answer or tool-call event handed to the socket, `ms` after its request
  // was read.
  void on_answer_write(double ms) { ttfa_ms_.add(ms); }
  // A stream's response head handed to the socket, `ms` after its request was read.
  void on_head_write(double ms) { head_ms_.add(ms); }

  // {"requests","tokens","events","connections","open_completion_connections","cpu_seconds",
  //  "active_streams","max_active_streams","arrivals_ms","user_agents","head_ms":{"count","mean","median","p99"},"ttft_ms":{...},"itl_ms":{...},
  //  "ttfa_ms":{...}}
  nlohmann::json to_json() const;

  // {"requests": [{"arrival_ms", "body", "headers", "path"}, ...]}: the kept bodies since the
  // reset, in arrival order; "body" is the text as received, "headers" an object of the
  // request's header fields (repeated fields joined with ", "). With --session-header each
  // also has "session", "tool_call_ids" and "tool_call" (and "body" and "headers" only with
  // --record-bodies).
  nlohmann::json requests_json() const;

  std::uint64_t lifetime_tokens() const { return lifetime_tokens_; }
  std::uint64_t lifetime_requests() const { return lifetime_requests_; }

 private:
  std::set<std::string> user_agents_;
  Clock::time_point since_;
  double cpu_at_reset_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t tokens_ = 0;
  std::uint64_t events_ = 0;
  std::uint64_t connections_ = 0;  // accepted
  std::uint64_t completion_connections_open_ = 0;  // not reset: a state, not a count
  std::uint64_t active_ = 0;
  std::uint64_t max_active_ = 0;
  std::uint64_t lifetime_tokens_ = 0;
  std::uint64_t lifetime_requests_ = 0;
  std::vector<double> arrivals_ms_;
  struct Kept {
    double arrival_ms;
    std::string path;
    std::string body;
    nlohmann::json headers;  // null: the body and headers were not kept
    nlohmann::json notes;    // what else is known of the request
  };
  bool recording_ = false;
  std::vector<Kept> bodies_;
  Distribution head_ms_;
  Distribution ttft_ms_;
  Distribution itl_ms_;
  Distribution ttfa_ms_;
};

// Seconds of CPU (user + system) this process has used.
double process_cpu_seconds();

}  // namespace tavrin::sim_engine
