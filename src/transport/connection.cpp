/*
 * Opens a connection to an engine with libcurl, driven by an epoll loop, then carries bytes over
 * it without blocking. begin() starts the attempt; on_ready() and on_timer() pass socket events
 * and lapsed deadlines to act(), until finish_connecting() settles on Open or Failed. A plain
 * connection then takes the socket away from libcurl and uses socket calls, while a TLS one keeps
 * the libcurl handles, through which its bytes must pass. state_ decides whether libcurl's
 * callbacks may still change the watched sockets, and adopted_ decides who closes the descriptor.
 * send() and receive() are for an Open connection.
 */
#include "transport/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::transport {

namespace {

// libcurl's send or receive outcome in the terms of the socket calls.
Received curl_io(CURLcode rc, std::size_t n) {
  Received out;
  if (rc == CURLE_OK) {
    out.bytes = static_cast<ssize_t>(n);
  } else {
    out.bytes = -1;
    // "Try again" keeps its meaning as EAGAIN; the other libcurl errors are reported as a lost
    // connection.
    out.error = rc == CURLE_AGAIN ? EAGAIN : ECONNRESET;
  }
  return out;
}

// "host:port" of `url` (the scheme's port when it names none); empty when it is no URL.
std::string host_port(std::string_view url) {
  CURLU* u = curl_url();
  std::string out;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = std::string(host) + ":" + port;
    }
    // Either pointer is still null if its lookup failed, which curl_free accepts.
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// Rewrites the text for a failed handshake on an https URL and returns it unchanged otherwise.
std::string connect_failure_text(std::string_view url, int code, bool connected,
                                 std::string text) {
  const bool tls = url.size() >= 8 && curl_strnequal(std::string(url.substr(0, 8)).c_str(),
                                                     "https://", 8);
  // A certificate that does not verify is a TLS answer: its own text says what is wrong.
  // libcurl may not have stamped the connect when the handshake times out: its text says TLS.
  const bool in_tls = connected || text.find("SSL") != std::string::npos ||
                      text.find("TLS") != std::string::npos;
  // A timeout, a receive error or an empty reply can also happen outside TLS, so these count as a
  // handshake failure only with a sign that TLS had begun.
  const bool handshake = code == CURLE_SSL_CONNECT_ERROR ||
                         (in_tls && (code == CURLE_OPERATION_TIMEDOUT ||
                                     code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING));
  if (!tls || !handshake) return text;
  return "TLS handshake with " + host_port(url) + " failed: is the engine plain http://? (" +
         text + ")";
}

Connection::Connection(Watcher& watcher, std::uint64_t order) : watcher_(watcher), order_(order) {}

// close() does nothing the second time, so an explicit close before destruction is fine.
Connection::~Connection() { close(); }

// Call it once per connection, since it creates the handles anew. The attempt may already have
// ended on return, so the caller must look at the state.
Connection::State Connection::begin(const std::string& url, const ConnectSettings& settings) {
  tls_ = url.size() >= 8 && curl_strnequal(url.c_str(), "https://", 8);
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) {
    finish_connecting(CURLE_OUT_OF_MEMORY);
    return state_;
  }
  // The callbacks are set before the handle is added, because adding it already makes libcurl ask
  // for a timer.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Connection::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Connection::on_curl_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  CURL* e = easy_;
  url_ = url;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // libcurl stops once the connection is up, handshake included, and sends no request of its own.
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  // curl_easy_setopt is variadic, so the number must be passed as a long.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(CONNECT_LIMIT).count()));
  // Through a proxy, the connection is a tunnel to the engine, so it speaks to the engine.
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // libcurl writes here for as long as the handle lives, so the buffer is a member and not a
  // local.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Connection::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Connection::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  if (!settings.ca_bundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_bundle.c_str());
  if (settings.share) curl_easy_setopt(e, CURLOPT_SHARE, settings.share);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    finish_connecting(CURLE_FAILED_INIT);
    return state_;
  }
  // The first timeout action is what sets the transfer going; there is no socket to wait for yet.
  return act(CURL_SOCKET_TIMEOUT, 0);
}

Connection::State Connection::on_ready(int fd, std::uint32_t epoll_events) {
  if (state_ != State::Connecting) return state_;
  int flags = 0;
  // A hang-up is passed on as readable, so that libcurl reads and finds the end itself.
  if (epoll_events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
  if (epoll_events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
  if (epoll_events & EPOLLERR) flags |= CURL_CSELECT_ERR;
  return act(fd, flags);
}

Connection::State Connection::on_timer() {
  if (state_ != State::Connecting) return state_;
  // Cleared first, so that act() can tell whether libcurl set a new deadline during the call.
  timer_.reset();
  return act(CURL_SOCKET_TIMEOUT, 0);
}

Connection::State Connection::act(curl_socket_t s, int flags) {
  int running = 0;
  // on_socket() and on_curl_timer() run inside this call and update the watches and timer_.
  curl_multi_socket_action(multi_, s, flags, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    // The result is passed by value, because finish_connecting() may free the handle that owns
    // `msg`.
    if (msg->msg == CURLMSG_DONE) finish_connecting(msg->data.result);
  }
  // Once the attempt has ended, multi_ may be gone, so the state is tested before it is asked.
  if (state_ == State::Connecting && !timer_) {
    // libcurl reports its timeout only when it changes; ask for the current one.
    long ms = -1;
    if (curl_multi_timeout(multi_, &ms) == CURLM_OK && ms >= 0) {
      timer_ = Clock::now() + std::chrono::milliseconds(ms);
    }
  }
  return state_;
}

void Connection::finish_connecting(CURLcode code) {
  timer_.reset();
  if (code != CURLE_OK) {
    failure_code_ = static_cast<int>(code);
    failure_text_ = error_[0] ? error_ : curl_easy_strerror(code);
    long os_errno = 0;
    // The errno and the connect time are read here because release_curl() below frees the handle
    // that holds them.
    if (easy_) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
      const std::string os_text = std::strerror(static_cast<int>(os_errno));
      if (failure_text_.find(os_text) == std::string::npos) failure_text_ += " (" + os_text + ")";
    }
    curl_off_t connected_us = 0;
    if (easy_) curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected_us);
    failure_text_ = connect_failure_text(url_, failure_code_, connected_us > 0,
                                         std::move(failure_text_));
    // Released while the state is still Connecting, so that on_socket() still unwatches the
    // sockets libcurl gives up.
    release_curl();
    state_ = State::Failed;
    return;
  }
  curl_socket_t s = CURL_SOCKET_BAD;
  curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &s);
  if (s == CURL_SOCKET_BAD) {
    failure_code_ = static_cast<int>(CURLE_COULDNT_CONNECT);
    failure_text_ = "the connection closed as it opened";
    release_curl();
    state_ = State::Failed;
    return;
  }
  fd_ = s;
  // Set before the release below, so libcurl's parting socket callbacks leave the watcher alone.
  state_ = State::Open;
  if (!tls_) {
    // The socket is the loop's from now on; libcurl's state for it goes.
    adopted_ = true;
    release_curl();
    kernel_stamps_ = enable_receive_stamps(fd_);
  }
  // Replaces whatever libcurl was waiting for with the connection's own interest in input.
  watch_input(false);
}

void Connection::watch_input(bool and_output) {
  if (fd_ < 0) return;
  // EPOLLOUT is added on request, because a socket with room to send reports it at once.
  watcher_.watch(fd_, EPOLLIN | EPOLLRDHUP | (and_output ? EPOLLOUT : 0u), *this);
}

void Connection::release_curl() {
  // libcurl wants the easy handle out of the multi before either is cleaned up. The pointers are
  // nulled afterwards, so a second call does nothing.
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  easy_ = nullptr;
  multi_ = nullptr;
}

void Connection::close() {
  if (state_ == State::Closed) return;
  // Unwatched while the descriptor is still open, since its number can be reused once closed.
  if (fd_ >= 0) watcher_.unwatch(fd_);
  const bool own_fd = adopted_;
  state_ = State::Closed;  // libcurl's socket calls from here on change nothing
  release_curl();          // closes a socket libcurl still has
  if (own_fd && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Received Connection::send(const iovec* pieces, int count) {
  Received out;
  if (!tls_) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // A peer that has gone gives EPIPE instead of a SIGPIPE, and a full socket buffer gives EAGAIN
    // instead of blocking.
    out.bytes = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (out.bytes < 0) out.error = errno;
    return out;
  }
  std::size_t n = 0;
  // Over TLS one call takes the first piece alone: with pieces of 200 and 1,000 bytes it sends at
  // most 200. The caller must carry on from the byte count returned, and `count` must be at least
  // 1.
  const CURLcode rc = curl_easy_send(easy_, pieces[0].iov_base, pieces[0].iov_len, &n);
  return curl_io(rc, n);
}

// Over TLS, decrypted bytes can remain buffered above the socket where epoll does not see them, so
// read until EAGAIN before waiting again.
Received Connection::receive(char* buffer, std::size_t size) {
  if (!tls_) return receive_stamped(fd_, buffer, size);
  std::size_t n = 0;
  const CURLcode rc = curl_easy_recv(easy_, buffer, size, &n);
  return curl_io(rc, n);
}

int Connection::on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto* c = static_cast<Connection*>(self);
  if (c->state_ != State::Connecting) return 0;
  if (what == CURL_POLL_REMOVE) {
    c->watcher_.unwatch(s);
    return 0;
  }
  // The request for both directions has both bits set, so it yields both events.
  const std::uint32_t events =
      (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  c->watcher_.watch(s, events, *c);
  return 0;
}

// Records the deadline and no more, because libcurl must not be driven from inside its own
// callback. A negative timeout means no timer is wanted.
int Connection::on_curl_timer(CURLM*, long timeout_ms, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (timeout_ms < 0) {
    c->timer_.reset();
  } else {
    c->timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

curl_socket_t Connection::on_open_socket(void*, curlsocktype, curl_sockaddr* addr) {
  // Close-on-exec keeps the socket out of programs this process starts.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int Connection::on_close_socket(void* self, curl_socket_t s) {
  auto* c = static_cast<Connection*>(self);
  // Reports success without closing, so the descriptor outlives libcurl's cleanup; close() closes
  // it later. Other sockets are closed here.
  if (c->adopted_ && s == c->fd_) return 0;
  return ::close(s);
}

}  // namespace tavrin::transport
