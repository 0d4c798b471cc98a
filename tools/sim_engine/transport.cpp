// The two transports behind Session: plain TCP and TLS over TCP.
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "session.h"

namespace tavrin::sim_engine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The kernel's receive time of the next unread byte on `fd` (SO_TIMESTAMPNS must be on), on the
// steady clock; none when nothing is waiting or the kernel gave no time.
std::optional<Clock::time_point> kernel_receive_time(int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT) <= 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at{};
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const Clock::time_point now = Clock::now();
    const auto age = std::chrono::seconds(wall.tv_sec - at.tv_sec) +
                     std::chrono::nanoseconds(wall.tv_nsec - at.tv_nsec);
    return now - std::clamp<Clock::duration>(age, Clock::duration::zero(), std::chrono::seconds(1));
  }
  return std::nullopt;
}

// The session's I/O primitives over any Asio stream.
template <class Stream>
class StreamSession : public Session {
 public:
  template <class... Args>
  explicit StreamSession(Server& server, Args&&... args) : Session(server), stream_(std::forward<Args>(args)...) {}

 protected:
  void read_head(RequestParser& parser, IoHandler handler) override {
    boost::beast::http::async_read_header(stream_, buffer_, parser, std::move(handler));
  }
  void read_http(RequestParser& parser, IoHandler handler) override {
    boost::beast::http::async_read(stream_, buffer_, parser, std::move(handler));
  }
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_all(asio::const_buffer buffer, IoHandler handler) override {
    asio::async_write(stream_, buffer, std::move(handler));
  }

  Stream stream_;
};

class PlainSession final : public StreamSession<asio::ip::tcp::socket> {
 public:
  using StreamSession::StreamSession;
  void start() override { read_request(); }

 protected:
  void await_readable(std::function<void()> then) override {
    // The reactor reports readability once per arrival: bytes that came before the wait was
    // queued would never wake it.
    error_code ec;
    if (stream_.available(ec) > 0 || ec) return then();
    stream_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this(), then = std::move(then)](const error_code&) { then(); });
  }
  std::optional<Clock::time_point> receive_time() override {
    return kernel_receive_time(stream_.native_handle());
  }

  asio::ip::tcp::socket& socket() override { return stream_; }
};

class TlsSession final : public StreamSession<asio::ssl::stream<asio::ip::tcp::socket>> {
 public:
  using StreamSession::StreamSession;
  void start() override {
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this(), this](const error_code& ec) {
                              if (ec) {
                                error_code ignored;
                                socket().close(ignored);
                                return;
                              }
                              read_request();
                            });
  }

 protected:
  asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }
};

}  // namespace

std::shared_ptr<Session> make_session(Server& server, asio::ip::tcp::socket socket, asio::ssl::context* tls) {
  socket.set_option(asio::ip::tcp::no_delay(true));
  // Receive times of request bytes, for the latency statistics.
  const int on = 1;
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (tls) return std::make_shared<TlsSession>(server, std::move(socket), *tls);
  return std::make_shared<PlainSession>(server, std::move(socket));
}

}  // namespace tavrin::sim_engine
