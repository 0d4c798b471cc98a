// A misbehaving HTTP server on 127.0.0.1 for the duration of a test: it accepts connections on
// a free port and hands each one, on a thread of its own, to a handler that writes whatever
// bytes the test wants (an early answer, endless comments, framing that never ends).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::testing {

class RawServer {
 public:
  // Handles one connection: `fd` is the accepted socket (closed by the server after the
  // handler returns); `stopping` turns true when the test ends and the handler should return.
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Handler handler);
  // Stops accepting, tells the handlers to stop and waits for them.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Reads up to the end of a request head (the blank line); false when the peer closed first.
  static bool read_head(int fd);
  // Writes all of `bytes`; false when the peer is gone.
  static bool write_all(int fd, std::string_view bytes);

 private:
  void accept_loop();

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
};

}  // namespace tavrin::testing
