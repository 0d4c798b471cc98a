// The loop's wait when the kernel offers an io_uring: plain connections' reads come from the
// ring, each with its kernel stamp, and one wait gathers them all; epoll, watched by the ring,
// keeps libcurl's sockets, TLS connections and the wake-up.
#include <sys/epoll.h>

#include <cstdlib>
#include <string_view>

#include "client/http_loop.h"

namespace tavrin::client {
using namespace stream;

namespace {

// The ring's tokens for the epoll descriptor and the wake-up; connections' tokens are their
// orders, far below.
constexpr std::uint64_t kEpollToken = std::uint64_t{1} << 62;
constexpr std::uint64_t kWakeToken = kEpollToken + 2;

}  // namespace

void HttpClient::Loop::open_ring() {
  // TAVRIN_READ_PATH=epoll keeps every read on epoll (the path taken where io_uring is not
  // available), for comparisons.
  const char* path = std::getenv("TAVRIN_READ_PATH");
  if (path && std::string_view(path) == "epoll") return;
  ring = transport::RecvRing::open();
  if (!ring) return;
  ring->poll(epoll_fd, kEpollToken);
  // A request handed in from another thread wakes the ring itself, not through epoll: a rate
  // point's send is one hop nearer its instant.
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, wake_fd, nullptr);
  ring->poll(wake_fd, kWakeToken);
}

void HttpClient::Loop::wait_on_ring() {
  const auto& reads = ring->wait(epoll_unsettled ? 0 : wait_ms());
  const Clock::time_point read_at = Clock::now();
  bool epoll_ready = epoll_unsettled;
  for (const transport::RecvRing::Read& r : reads) {
    if (r.token == kEpollToken) {
      epoll_ready = true;
    } else if (r.token == kWakeToken) {
      take_wake();
    } else {
      on_ring_read(r, read_at);
    }
  }
  if (!epoll_ready) return;
  // The ring hears of epoll only when something new becomes ready there; what epoll keeps
  // ready (level-triggered) is taken by asking again until it answers nothing.
  epoll_event events[kMaxEvents];
  const int n = epoll_wait(epoll_fd, events, kMaxEvents, 0);
  dispatch(events, n);
  epoll_unsettled = n > 0;
}

void HttpClient::Loop::on_ring_read(const transport::RecvRing::Read& r,
                                    Clock::time_point read_at) {
  const auto it = ring_conns.find(r.token);
  if (it == ring_conns.end()) return;  // closed earlier in this turn
  transport::Connection* c = it->second;
  if (!r.reading) {
    ring_fds.erase(c->fd());
    ring_conns.erase(it);
  }
  auto* x = static_cast<Exchange*>(c->user);
  if (!x || x->conn != c) {
    pool->destroy(*c);  // idle: closed by the engine, or unasked-for bytes
    return;
  }
  take_read(x, r.got, r.data, read_at);
}

}  // namespace tavrin::client
