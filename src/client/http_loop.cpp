// The loop thread: its setup, requests taken up and started, the pool trimmed, epoll waited on.
#include "client/http_loop.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/transport_notes.h"

namespace tavrin::client {
using namespace stream;

namespace {

// Requests started per turn of the loop. Starting a request costs the loop far more than reading
// an event, so a burst (a point's first wave) is started in slices with reads in between: no
// response waits behind a thousand request starts, and each start instant stays close to the
// moment its request is sent.
constexpr std::size_t kStartsPerTurn = 16;

BenchError init_error(const std::string& what) {
  return BenchError::engine("HTTP client init: " + what);
}

RequestSample connection_failed() {
  RequestSample sample;
  sample.failure_reason = RequestFailureReason::ConnectionFailed;
  return sample;
}

// Ends a request that will not be started: it could not reach the engine.
void refuse(Submission& s) {
  switch (s.kind) {
    case Submission::Kind::Stream:
      s.on_stream(connection_failed());
      break;
    case Submission::Kind::Get:
      s.on_get(std::nullopt);
      break;
    case Submission::Kind::Trim:
      s.trimmed->set_value();
      break;
  }
}

}  // namespace

HttpClient::Loop::~Loop() {
  ring.reset();
  ring_fds.clear();
  ring_conns.clear();
  pool.reset();
  if (share) curl_share_cleanup(share);
  for (auto& t : free_transfers) curl_easy_cleanup(t->easy);
  tearing_down = true;
  if (multi) curl_multi_cleanup(multi);
  if (get_headers) curl_slist_free_all(get_headers);
  if (epoll_fd >= 0) close(epoll_fd);
  if (wake_fd >= 0) close(wake_fd);
}

Status HttpClient::Loop::init(TransportNotes& client_notes) {
  notes = &client_notes;
  static std::once_flag global_once;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return init_error(curl_easy_strerror(global_rc));

  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd < 0 || wake_fd < 0) return init_error(std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    return init_error(std::strerror(errno));
  }
  if (Status s = init_multi(); !s) return s;

  // Replace curl's default "Accept" header by nothing.
  get_headers = curl_slist_append(get_headers, "Accept:");
  for (const std::string& line : identity_headers()) {
    get_headers = curl_slist_append(get_headers, line.c_str());
  }
  if (!get_headers) return init_error("out of memory");
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) ca_bundle = ca;
  return init_streams();
}

Status HttpClient::Loop::init_multi() {
  multi = curl_multi_init();
  if (!multi) return init_error("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  return ok_status();
}

void HttpClient::Loop::submit(Submission s) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex);
    if (!stopping) {
      pending.push_back(std::move(s));
      accepted = true;
    }
  }
  if (!accepted) {
    refuse_submission(s);  // the client is going away
    return;
  }
  if (std::this_thread::get_id() == thread_id) return;  // the loop takes it before waiting
  if (!wake_armed.exchange(true)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto w = write(wake_fd, &one, sizeof one);
  }
}

std::vector<std::string> HttpClient::Loop::identity_headers() const {
  return header_lines(extra_headers, notes->api_key());
}

void HttpClient::Loop::start(Submission& s) {
  if (s.kind == Submission::Kind::Trim) {
    trim_streams(s);
    s.trimmed->set_value();
    return;
  }
  if (s.kind == Submission::Kind::Stream) {
    start_exchange(s);
    return;
  }
  Transfer* t = multi ? acquire() : nullptr;
  if (!t) {
    refuse_submission(s);
    return;
  }
  CURL* e = t->easy;
  t->on_get = std::move(s.on_get);
  curl_easy_setopt(e, CURLOPT_URL, s.get_url.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.get_limits.time_limit.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(transport::CONNECT_LIMIT).count()));
  t->max_bytes = s.get_limits.max_bytes;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) queue_ending(t, StreamEnd::TransportError);
}

void HttpClient::Loop::take_submissions() {
  {
    std::lock_guard lock(mutex);
    for (Submission& s : pending) taking.push_back(std::move(s));
    pending.clear();
  }
  for (std::size_t n = 0; n < kStartsPerTurn && !taking.empty(); ++n) {
    Submission s = std::move(taking.front());
    taking.pop_front();
    start(s);
    // Send it now: its clock is running, and the other starts of this slice are not its
    // latency.
    if (curl_deadline && *curl_deadline <= Clock::now()) run_curl_timers();
  }
  // A quick answer may have ended a request already.
  collect_done();
}

int HttpClient::Loop::wait_ms() const {
  if (!taking.empty() || !endings.empty() || !exchange_endings.empty()) return 0;
  std::optional<Clock::time_point> next = curl_deadline;
  if (!exchange_deadlines.empty() && (!next || exchange_deadlines.top().at < *next)) {
    next = exchange_deadlines.top().at;
  }
  if (!next) return -1;
  const auto wait = *next - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Round up, so a deadline is never checked just before it is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

void HttpClient::Loop::run() {
  open_ring();
  epoll_event events[kMaxEvents];
  for (;;) {
    take_submissions();
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    if (ring) {
      wait_on_ring();
    } else {
      dispatch(events, epoll_wait(epoll_fd, events, kMaxEvents, wait_ms()));
    }
    if (curl_deadline && *curl_deadline <= Clock::now()) run_curl_timers();
    collect_done();
    fire_exchange_deadlines();
    // Endings are handed out only now, outside every curl call, so callbacks may start
    // requests.
    deliver_endings();
    deliver_exchange_endings();
  }
  abort_all();
}

void HttpClient::Loop::take_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto r = read(wake_fd, &count, sizeof count);
  wake_armed.store(false);
}

void HttpClient::Loop::dispatch(const epoll_event* events, int n) {
  int running = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == 0) {
      take_wake();
      continue;
    }
    if ((tag & 1u) == 0) {
      on_connection_event(static_cast<transport::Connection*>(events[i].data.ptr),
                          events[i].events);
      continue;
    }
    const int fd = static_cast<int>(tag >> 1);
    if (const auto it = connecting_fds.find(fd); it != connecting_fds.end()) {
      transport::Connection* c = it->second;
      if (c->user == nullptr) {
        on_warm_progress(c, c->on_ready(fd, events[i].events));
      } else {
        on_progress(static_cast<Exchange*>(c->user), c->on_ready(fd, events[i].events));
      }
      continue;
    }
    int flags = 0;
    if (events[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
    if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi, fd, flags, &running);
  }
}

void HttpClient::Loop::run_curl_timers() {
  int running = 0;
  curl_deadline.reset();
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  // curl reports a timeout only when it changes; ask for the current one if none came.
  long ms = -1;
  if (!curl_deadline && curl_multi_timeout(multi, &ms) == CURLM_OK && ms >= 0) {
    curl_deadline = Clock::now() + std::chrono::milliseconds(ms);
  }
}

void HttpClient::Loop::refuse_submission(Submission& s) {
  if (s.kind != Submission::Kind::Trim) load.fetch_sub(1, std::memory_order_relaxed);
  refuse(s);
}

void HttpClient::Loop::abort_all() {
  {
    std::lock_guard lock(mutex);
    for (Submission& s : pending) taking.push_back(std::move(s));
    pending.clear();
  }
  for (Submission& s : taking) refuse_submission(s);
  taking.clear();
  // Callbacks of the requests ended here may submit more; those are refused at once.
  while (!live.empty() || !live_exchanges.empty()) {
    for (Transfer* t : live) queue_ending(t, StreamEnd::TransportError);
    for (Exchange* x : live_exchanges) queue_exchange_ending(x, StreamEnd::TransportError);
    deliver_endings();
    deliver_exchange_endings();
  }
  // The connections close here, on the loop's thread, while the ring can still let go of their
  // sockets at once: the engine sees each close now, not when the kernel tears the ring down.
  pool.reset();
  ring.reset();
  ring_fds.clear();
  ring_conns.clear();
}

}  // namespace tavrin::client
