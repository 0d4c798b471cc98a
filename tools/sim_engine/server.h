// The engine's HTTP/1.1 server: one event loop, one acceptor on 127.0.0.1, plain or TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config.h"
#include "fault.h"
#include "load_model.h"
#include "request.h"
#include "stats.h"

namespace tavrin::sim_engine {

class Server {
 public:
  // Binds 127.0.0.1:config.port and loads the TLS files; throws std::runtime_error on failure.
  Server(boost::asio::io_context& io, const Config& config);

  std::uint16_t port() const { return port_; }
  void start();
  void stop();

  // What sessions share. Everything runs on the one loop, so none of it is locked.
  const Config& config() const { return config_; }
  boost::asio::io_context& io() { return io_; }
  FaultQueue& faults() { return faults_; }
  Stats& stats() { return stats_; }
  std::uint64_t next_stream_id() { return ++stream_ids_; }
  // Hands a sequence to the batch model, starting the step loop if it is idle.
  void submit(std::shared_ptr<Sequence> seq);
  // With --prefix-cache: looks the request's prompt up in the prefix cache (its leading blocks
  // seen before are hits), counts the lookup and keeps the prompt's blocks.
  void look_up_prefix(const CompletionRequest& request);

  // Whether a request for `path` goes unanswered (--silent, --silent-after); counts the
  // completion requests it lets through.
  bool silent_on(std::string_view path);

  std::string metrics_text() const;
  std::string models_json() const;

 private:
  void accept();
  void on_accept_error();
  void run_step();
  void wait_step(std::chrono::nanoseconds duration);
  void end_step();

  boost::asio::io_context& io_;
  Config config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;

  FaultQueue faults_;
  Stats stats_;
  std::uint64_t stream_ids_ = 0;
  std::uint64_t completions_seen_ = 0;  // completion requests let through
  // The prefix cache: the key of every block of a prompt seen (request.h), and its counts in
  // prompt tokens.
  std::unordered_set<std::uint64_t> prefix_blocks_;
  std::uint64_t prefix_queries_ = 0;
  std::uint64_t prefix_hits_ = 0;

  BatchModel model_;
  boost::asio::steady_timer step_timer_;
  boost::asio::steady_timer accept_retry_;
  bool stepping_ = false;
  Clock::time_point step_end_{};
};

}  // namespace tavrin::sim_engine
