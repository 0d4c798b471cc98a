/*
 * Listens on a loopback port and runs the caller's handler on a new thread for each accepted
 * connection. One acceptor thread polls until the atomic stop flag is set. The destructor sets
 * that flag, joins the acceptor and then the handlers, so a handler that ignores the flag blocks
 * it.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrin::testing {

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Once the acceptor has ended, handlers_ can no longer grow.
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (std::thread& t : handlers_) t.join();
}

void RawServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout bounds how late the loop notices stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    handlers_.emplace_back([this, fd] {
      handler_(fd, stopping_);
      ::close(fd);
    });
  }
}

bool RawServer::read_head(int fd) {
  std::string head;
  char c = 0;
  while (head.size() < 65536) {
    // Single-byte reads leave whatever follows the blank line in the socket.
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) return true;
  }
  return false;
}

bool RawServer::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tavrin::testing
