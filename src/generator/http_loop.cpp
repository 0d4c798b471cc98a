// The loop thread: its setup, requests taken up and started, the pool trimmed, epoll waited on.
#include "generator/http_loop.h"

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

#include "generator/transport_notes.h"

namespace tavrin::generator {

namespace {

constexpr int kMaxEvents = 512;
// Requests started per turn of the loop. Starting a request costs the loop far more than reading
// an event, so a burst (a point's first wave) is started in slices with reads in between: no
// response waits behind a thousand request starts, and each start instant stays close to the
// moment its request is sent.
constexpr std::size_t kStartsPerTurn = 16;
// Connections the pool may hold; far above any concurrency a run asks for.
constexpr long kPoolCap = 1L << 20;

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
  for (auto& t : free_transfers) curl_easy_cleanup(t->easy);
  tearing_down = true;
  if (multi) curl_multi_cleanup(multi);
  if (post_headers) curl_slist_free_all(post_headers);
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
  ev.data.fd = wake_fd;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    return init_error(std::strerror(errno));
  }
  if (Status s = init_multi(); !s) return s;

  // Replace curl's default "Accept" and "Expect" headers by nothing.
  for (const char* h : {"content-type: application/json", "Accept:", "Expect:"}) {
    post_headers = curl_slist_append(post_headers, h);
  }
  get_headers = curl_slist_append(get_headers, "Accept:");
  const std::string agent = "User-Agent: " + std::string(user_agent());
  post_headers = curl_slist_append(post_headers, agent.c_str());
  get_headers = curl_slist_append(get_headers, agent.c_str());
  if (!notes->api_key().empty()) {
    const std::string auth = "Authorization: Bearer " + notes->api_key();
    post_headers = curl_slist_append(post_headers, auth.c_str());
    get_headers = curl_slist_append(get_headers, auth.c_str());
  }
  if (!post_headers || !get_headers) return init_error("out of memory");
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) ca_bundle = ca;
  return ok_status();
}

Status HttpClient::Loop::init_multi() {
  multi = curl_multi_init();
  if (!multi) return init_error("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // curl's own cap (four connections per transfer in progress) closes connections as a point
  // winds down, so the next point would reconnect in a burst. The pool keeps them instead, and
  // each point starts by trimming it (trim below).
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPoolCap);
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

// Idle connections cost the loop: curl checks every idle one for liveness (one poll each) once
// a second when a request needs a connection. A point that follows a wider one would pay that
// for thousands of idle connections, so a point starts from a pool no larger than it needs;
// the connections it can use stay open, so its first requests pay no connection setup.
//
// curl cannot be told to close a given idle connection, so the surplus (the newest: curl reuses
// the oldest first) is shut down under it. The engine sees them closed at once; curl finds them
// dead and closes them at its next look at the pool, and never sends on one.
void HttpClient::Loop::trim(std::size_t keep_idle) {
  // Transfers still draining after their sample was handed over are moot now.
  for (Transfer* t : live) {
    if (t->delivered) queue_ending(t, StreamEnd::TimedOut);
  }
  deliver_endings();
  if (!live.empty() || sockets.usable <= keep_idle) return;
  std::vector<std::pair<std::uint64_t, curl_socket_t>> usable;
  for (const auto& [s, entry] : sockets.sockets) {
    if (!entry.shut) usable.emplace_back(entry.order, s);
  }
  std::sort(usable.begin(), usable.end(), std::greater<>());
  for (std::size_t i = 0; i + keep_idle < usable.size(); ++i) {
    shutdown(usable[i].second, SHUT_RDWR);
    sockets.sockets[usable[i].second].shut = true;
    --sockets.usable;
  }
}

void HttpClient::Loop::start(Submission& s) {
  if (s.kind == Submission::Kind::Trim) {
    trim(s.keep_idle);
    s.trimmed->set_value();
    return;
  }
  const bool is_stream = s.kind == Submission::Kind::Stream;
  Transfer* t = multi ? acquire(is_stream) : nullptr;
  if (!t) {
    refuse_submission(s);
    return;
  }
  CURL* e = t->easy;
  t->error[0] = '\0';
  if (is_stream) {
    t->on_stream = std::move(s.on_stream);
    curl_easy_setopt(e, CURLOPT_URL, s.url->c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, post_headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body->data());
    const Clock::time_point start_at = Clock::now();
    t->reader.emplace(parser, start_at, s.options.idle_timeout, s.options.first_token_cap,
                      s.options.expected_tokens);
    if (s.options.answer_limit) t->reader->limit_head_wait(*s.options.answer_limit);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
    deadlines.push({t->reader->deadline(), t, t->generation});
  } else {
    t->on_get = std::move(s.on_get);
    curl_easy_setopt(e, CURLOPT_URL, s.get_url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, get_headers);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.get_limits.time_limit.count()));
    t->get_max_bytes = s.get_limits.max_bytes;
  }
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
  if (!taking.empty() || !endings.empty()) return 0;
  std::optional<Clock::time_point> next = curl_deadline;
  if (!deadlines.empty() && (!next || deadlines.top().at < *next)) next = deadlines.top().at;
  if (!next) return -1;
  const auto wait = *next - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Round up, so a deadline is never checked just before it is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

void HttpClient::Loop::run() {
  epoll_event events[kMaxEvents];
  int running = 0;
  for (;;) {
    take_submissions();
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    const int n = epoll_wait(epoll_fd, events, kMaxEvents, wait_ms());
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = read(wake_fd, &count, sizeof count);
        wake_armed.store(false);
        continue;
      }
      int flags = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, flags, &running);
    }
    if (curl_deadline && *curl_deadline <= Clock::now()) run_curl_timers();
    collect_done();
    fire_deadlines();
    // Endings are handed out only now, outside every curl call, so callbacks may start
    // requests.
    deliver_endings();
  }
  abort_all();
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
  while (!live.empty()) {
    for (Transfer* t : live) queue_ending(t, StreamEnd::TransportError);
    deliver_endings();
  }
}

}  // namespace tavrin::generator
