// One connection to an engine. libcurl resolves the name, connects (through a proxy when the
// environment names one: http_proxy, https_proxy, no_proxy), and does TLS with verification
// (CURL_CA_BUNDLE); from then on the connection's event loop owns the socket and speaks HTTP/1.1
// on it itself. Plain connections are read with one recvmsg per readiness, each read stamped
// with the kernel's receive time; TLS connections go through libcurl's send and receive.
//
// Each connection is driven by its own libcurl multi handle while it connects, so no other
// transfer of libcurl's ever looks at it (libcurl would take a connection with unread bytes for
// a dead one). The loop's share handle lets connections reuse name lookups and TLS sessions.
#pragma once

#include <curl/curl.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/stamp.h"

namespace tavrin::transport {

class Connection;

// Connecting, TLS handshake included, ends within this time: an engine that accepts the
// connection but never completes the handshake (a plain-HTTP server given https://) fails
// the request instead of holding it for the idle window.
inline constexpr std::chrono::seconds CONNECT_LIMIT{10};

// The reason shown for a connection to `url` that failed with libcurl's `code` and `text`:
// `text` as it is, except for a TLS connection whose handshake failed or got no answer once
// the socket was connected (`connected`), which says so: "TLS handshake with HOST:PORT failed:
// is the engine plain http://? (TEXT)".
std::string connect_failure_text(std::string_view url, int code, bool connected,
                                 std::string text);

// What a connection asks of its event loop.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watch `fd` for `epoll_events` (replacing earlier ones) and report readiness to `c`.
  virtual void watch(int fd, std::uint32_t epoll_events, Connection& c) = 0;
  virtual void unwatch(int fd) = 0;
};

// What all connections of one loop share.
struct ConnectSettings {
  std::string ca_bundle;    // PEM file of trusted certificates; empty: the system's store
  CURLSH* share = nullptr;  // name lookups and TLS sessions; may be null
};

class Connection {
 public:
  enum class State : std::uint8_t { Connecting, Open, Failed, Closed };

  // `order` tells connections apart by age (larger: newer).
  Connection(Watcher& watcher, std::uint64_t order);
  ~Connection();  // closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts connecting to the origin (scheme, host, port) of `url`.
  State begin(const std::string& url, const ConnectSettings& settings);
  // While connecting: `fd` (one of libcurl's sockets) is ready, or libcurl's timer is due.
  State on_ready(int fd, std::uint32_t epoll_events);
  State on_timer();
  // libcurl's timer while connecting.
  std::optional<Clock::time_point> timer() const { return timer_; }
  // Once open: watches the socket for input only, or for output too (a send that must wait).
  void watch_input(bool and_output);
  void close();

  State state() const { return state_; }
  // Why connecting failed: libcurl's code and text (with the system's reason).
  int failure_code() const { return failure_code_; }
  const std::string& failure_text() const { return failure_text_; }

  int fd() const { return fd_; }
  bool tls() const { return tls_; }
  bool kernel_stamps() const { return kernel_stamps_; }
  std::uint64_t order() const { return order_; }
  // Responses read to their end on this connection.
  std::uint32_t served = 0;
  // The pool's key: scheme, host and port.
  std::string origin;
  // Whoever uses the connection now (the loop's business); null while it is idle.
  void* user = nullptr;

  // Sends from `count` pieces (at most the first of them on TLS): the count sent, -1 with
  // EAGAIN when the socket is full, or -1 with another error.
  Received send(const iovec* pieces, int count);
  // One read of up to `size` bytes; plain connections return the kernel's stamp.
  Received receive(char* buffer, std::size_t size);

 private:
  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*);
  static int on_curl_timer(CURLM*, long timeout_ms, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* addr);
  static int on_close_socket(void* self, curl_socket_t s);
  State act(curl_socket_t s, int flags);
  void finish_connecting(CURLcode code);
  void release_curl();

  Watcher& watcher_;
  std::uint64_t order_;
  State state_ = State::Connecting;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  int fd_ = -1;
  bool tls_ = false;
  bool adopted_ = false;  // the socket is the loop's; libcurl must not close it
  bool kernel_stamps_ = false;
  std::optional<Clock::time_point> timer_;
  int failure_code_ = 0;
  std::string failure_text_;
  std::string url_;  // the one begin() was given
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace tavrin::transport
