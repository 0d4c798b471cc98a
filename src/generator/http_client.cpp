#include "generator/http_client.h"

#include <curl/curl.h>
#include <simdjson.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "generator/transport_notes.h"

namespace tavrin::generator {

namespace {

// How long a transfer whose reader has seen all it needs ("[DONE]", or a full error body) may
// go on draining after its sample was handed over. A body that ends in this window leaves its
// connection reusable; past it the transfer is cut and curl closes the connection.
constexpr auto kDrainWindow = std::chrono::milliseconds(100);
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

struct Transfer;

// The sockets curl holds on one loop, in use or idle, by the order they were opened.
struct SocketTable {
  struct Entry {
    std::uint64_t order = 0;
    bool shut = false;  // shut down by a trim; curl closes it when it next looks
  };
  std::unordered_map<curl_socket_t, Entry> sockets;
  std::uint64_t opened = 0;
  std::size_t usable = 0;  // entries not shut
};

struct DeadlineEntry {
  Clock::time_point at;
  Transfer* transfer;
  std::uint64_t generation;
  bool operator>(const DeadlineEntry& o) const { return at > o.at; }
};
using DeadlineQueue =
    std::priority_queue<DeadlineEntry, std::vector<DeadlineEntry>, std::greater<>>;

// A request on the loop: one easy handle plus what its kind needs.
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t generation = 0;  // tells live deadline entries from stale ones
  std::size_t live_index = 0;    // position in the loop's list of live transfers
  bool ending = false;           // its outcome is queued for delivery
  bool is_stream = true;
  // Sending: curl sends a request again when a reused connection died before any byte of the
  // answer. The request is sent at most twice, the second time on a new connection.
  int sends = 0;               // times curl was about to send it in this run of the handle
  bool opened_socket = false;  // a socket was opened for it since the last send
  bool resent = false;         // the second and last send is under way
  bool resend_fresh = false;   // curl's second send was refused: the loop re-sends it fresh
  bool delivered = false;      // the sample was handed over; the body may still be draining
  char error[CURL_ERROR_SIZE] = {};
  std::optional<StreamReader> reader;
  HttpClient::StreamDone on_stream;
  HttpClient::GetDone on_get;
  std::string get_body;
  std::size_t get_max_bytes = SIZE_MAX;
  std::uint16_t get_status = 0;
  std::optional<Clock::time_point> drain_deadline;
  DeadlineQueue* deadlines = nullptr;       // the loop's
  std::vector<Transfer*>* ready = nullptr;  // the loop's transfers whose sample is complete
  SocketTable* sockets = nullptr;           // the loop's

  Clock::time_point deadline() const {
    if (drain_deadline) return *drain_deadline;
    return reader->deadline();
  }
};

// A request handed in, not yet taken up by the loop.
struct Submission {
  enum class Kind : std::uint8_t { Stream, Get, Trim } kind = Kind::Stream;
  const std::string* url = nullptr;
  const std::string* body = nullptr;
  std::string get_url;
  GetLimits get_limits;
  StreamOptions options;
  HttpClient::StreamDone on_stream;
  HttpClient::GetDone on_get;
  std::size_t keep_idle = 0;              // Trim
  std::promise<void>* trimmed = nullptr;  // Trim
};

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

std::uint16_t response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
}

}  // namespace

struct HttpClient::Loop {
  CURLM* multi = nullptr;
  bool tearing_down = false;  // the multi handle is being cleaned up
  SocketTable sockets;
  TransportNotes* notes = nullptr;  // the client's
  int epoll_fd = -1;
  int wake_fd = -1;
  curl_slist* post_headers = nullptr;
  curl_slist* get_headers = nullptr;
  std::string ca_bundle;
  simdjson::dom::parser parser;

  std::optional<Clock::time_point> curl_deadline;
  DeadlineQueue deadlines;
  std::vector<std::unique_ptr<Transfer>> free_transfers;
  std::vector<Transfer*> live;  // transfers on the loop, in no particular order
  std::vector<std::pair<Transfer*, StreamEnd>> endings;
  std::vector<Transfer*> ready;  // complete samples to hand over before their transfers end

  std::mutex mutex;  // guards `pending` and `stopping`
  std::vector<Submission> pending;
  std::deque<Submission> taking;  // taken from `pending`, not started yet (loop thread only)
  bool stopping = false;
  std::atomic<bool> wake_armed{false};
  // Requests handed to this loop whose callbacks have not run yet; the client sends new work
  // to the least loaded loop.
  std::atomic<std::size_t> load{0};
  std::thread thread;
  std::thread::id thread_id;

  ~Loop();
  Status init(TransportNotes& client_notes);
  Status init_multi();
  void submit(Submission s);
  void run();

  // curl callbacks
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static size_t on_header(char* data, size_t size, size_t n, void* transfer);
  static size_t on_write(char* data, size_t size, size_t n, void* transfer);
  static curl_socket_t on_open_socket(void* transfer, curlsocktype, curl_sockaddr* addr);
  static int on_close_socket(void* table, curl_socket_t s);
  static int on_prereq(void* transfer, char*, char*, int, int);

 private:
  int wait_ms() const;
  void take_submissions();
  void start(Submission& s);
  void trim(std::size_t keep_idle);
  Transfer* acquire(bool is_stream);
  bool open_easy(Transfer& t);  // a new handle with the options that never change
  void collect_done();
  void fire_deadlines();
  void run_curl_timers();  // lets curl act on its due timers
  void queue_ending(Transfer* t, StreamEnd end);
  void resend_fresh(Transfer* t);
  void note_failure(Transfer* t, CURLcode code);
  RequestSample take_sample(Transfer* t, StreamEnd end);
  void end_transfer(Transfer* t, StreamEnd end);
  void release(Transfer* t);
  void deliver_endings();
  void abort_all();
  void refuse_submission(Submission& s);
};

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

int HttpClient::Loop::on_socket(CURL*, curl_socket_t s, int what, void* self, void* socketp) {
  auto* loop = static_cast<Loop*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    if (!loop->tearing_down) curl_multi_assign(loop->multi, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (socketp) {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, s, &ev);
  } else {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, s, &ev);
    curl_multi_assign(loop->multi, s, loop);
  }
  return 0;
}

// curl sends a request again only when a reused connection died before any byte of the answer
// arrived: the server had closed it (or was closing it) as the request went out, as servers that
// close after each response do. That second send is let through once, on a new connection; one
// that curl would make on another reused connection is refused, and the loop makes it with a
// fresh connection instead (resend_fresh). An answer that began is never sent again, nor is a
// request whose second send failed too.
int HttpClient::Loop::on_prereq(void* transfer, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(transfer);
  const bool fresh = std::exchange(t->opened_socket, false);
  if (t->sends++ == 0) return CURL_PREREQFUNC_OK;
  if (!t->resent && fresh) {
    t->resent = true;
    return CURL_PREREQFUNC_OK;
  }
  if (!t->resent) t->resend_fresh = true;
  return CURL_PREREQFUNC_ABORT;
}

curl_socket_t HttpClient::Loop::on_open_socket(void* transfer, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(transfer);
  const curl_socket_t s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s != CURL_SOCKET_BAD) {
    t->sockets->sockets[s] = SocketTable::Entry{++t->sockets->opened, false};
    ++t->sockets->usable;
    t->opened_socket = true;
  }
  return s;
}

int HttpClient::Loop::on_close_socket(void* table, curl_socket_t s) {
  auto* sockets = static_cast<SocketTable*>(table);
  if (auto it = sockets->sockets.find(s); it != sockets->sockets.end()) {
    if (!it->second.shut) --sockets->usable;
    sockets->sockets.erase(it);
  }
  return close(s);
}

int HttpClient::Loop::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* loop = static_cast<Loop*>(self);
  if (timeout_ms < 0) {
    loop->curl_deadline.reset();
  } else {
    loop->curl_deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

size_t HttpClient::Loop::on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Trailers after the body are passed over: the reader may be gone.
  if (t->is_stream && (t->drain_deadline || t->reader->head_received())) return len;
  // A blank line closes a header block; interim (1xx) blocks are passed over.
  const bool blank =
      (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && *data == '\n');
  if (blank) {
    const std::uint16_t code = response_code(t->easy);
    if (code >= 200) {
      if (t->is_stream) {
        t->reader->on_head(code);
      } else {
        t->get_status = code;
      }
    }
  }
  return len;
}

size_t HttpClient::Loop::on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->is_stream) {
    if (len > t->get_max_bytes - t->get_body.size()) return 0;  // ends it as a write error
    t->get_body.append(data, len);
    return len;
  }
  if (t->drain_deadline) return len;
  if (!t->reader->head_received()) t->reader->on_head(response_code(t->easy));
  t->reader->on_body(std::string_view(data, len));
  if (!t->reader->wants_more()) {
    // The sample is complete: it is handed over in this turn of the loop, whether or not the
    // body has ended by then.
    t->drain_deadline = Clock::now() + kDrainWindow;
    t->deadlines->push({*t->drain_deadline, t, t->generation});
    t->ready->push_back(t);
  }
  return len;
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

// A pooled transfer with its easy handle, or null.
Transfer* HttpClient::Loop::acquire(bool is_stream) {
  std::unique_ptr<Transfer> t;
  if (!free_transfers.empty()) {
    t = std::move(free_transfers.back());
    free_transfers.pop_back();
  } else {
    t = std::make_unique<Transfer>();
    t->deadlines = &deadlines;
    t->ready = &ready;
    t->sockets = &sockets;
  }
  if (!t->easy && !open_easy(*t)) {
    free_transfers.push_back(std::move(t));
    return nullptr;
  }
  t->is_stream = is_stream;
  t->ending = false;
  t->sends = 0;
  t->opened_socket = false;
  t->resent = false;
  t->resend_fresh = false;
  t->delivered = false;
  t->error[0] = '\0';
  curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 0L);
  t->drain_deadline.reset();
  t->get_body.clear();
  t->get_status = 0;
  ++t->generation;
  t->live_index = live.size();
  live.push_back(t.get());
  return t.release();
}

bool HttpClient::Loop::open_easy(Transfer& t) {
  CURL* e = t.easy = curl_easy_init();
  if (!e) return false;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Loop::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Loop::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Loop::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Loop::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &sockets);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Loop::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  if (!ca_bundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_bundle.c_str());
  return true;
}

void HttpClient::Loop::release(Transfer* t) {
  // curl counts the sends it makes again over the whole life of a handle and refuses any after
  // the fifth, so a handle that sent a request again is not used for another.
  if (t->sends > 1 || t->resent) {
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  ++t->generation;
  live[t->live_index] = live.back();
  live[t->live_index]->live_index = t->live_index;
  live.pop_back();
  free_transfers.emplace_back(t);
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

void HttpClient::Loop::queue_ending(Transfer* t, StreamEnd end) {
  if (t->ending) return;
  t->ending = true;
  endings.emplace_back(t, end);
}

// The stream's sample, the engine's text in it cleared of the key.
RequestSample HttpClient::Loop::take_sample(Transfer* t, StreamEnd end) {
  // A reader that stopped on its own has seen everything; how the body then ended is moot.
  RequestSample sample = t->reader->finish(t->drain_deadline ? StreamEnd::BodyEnded : end);
  t->reader.reset();
  if (sample.error_body) notes->redact(*sample.error_body);
  if (sample.http_status) notes->status(*sample.http_status);
  return sample;
}

// Hands a transfer's outcome to its callback (unless its sample went already) and returns the
// transfer to the pool. A transfer removed before its body ended has its connection closed by
// curl.
void HttpClient::Loop::end_transfer(Transfer* t, StreamEnd end) {
  curl_multi_remove_handle(multi, t->easy);
  if (t->delivered) {
    release(t);
  } else if (t->is_stream) {
    RequestSample sample = take_sample(t, end);
    auto done = std::move(t->on_stream);
    release(t);
    load.fetch_sub(1, std::memory_order_relaxed);
    done(std::move(sample));
  } else {
    std::optional<HttpResponse> response;
    if (end == StreamEnd::BodyEnded) response = HttpResponse{t->get_status, std::move(t->get_body)};
    if (response) notes->status(response->status);
    auto done = std::move(t->on_get);
    release(t);
    load.fetch_sub(1, std::memory_order_relaxed);
    done(std::move(response));
  }
}

// The second send that curl was refused on a reused connection, on a new one. Nothing of an
// answer arrived, so the reader (and the sample's clock) carry on as they are.
void HttpClient::Loop::resend_fresh(Transfer* t) {
  curl_multi_remove_handle(multi, t->easy);
  t->resend_fresh = false;
  t->resent = true;
  t->sends = 0;
  t->error[0] = '\0';
  curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
  if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) queue_ending(t, StreamEnd::TransportError);
}

void HttpClient::Loop::note_failure(Transfer* t, CURLcode code) {
  // A refused third send says nothing new: the reason of the send before it was noted.
  if (code == CURLE_ABORTED_BY_CALLBACK) return;
  std::string text = t->error[0] ? t->error : curl_easy_strerror(code);
  // curl's text may stop at its own category ("Couldn't connect to server"); the system's
  // reason says which way it failed.
  long os_errno = 0;
  curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) {
    const std::string os_text = std::strerror(static_cast<int>(os_errno));
    if (text.find(os_text) == std::string::npos) text += " (" + os_text + ")";
  }
  notes->failure(static_cast<int>(code), text);
}

void HttpClient::Loop::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    const CURLcode code = msg->data.result;
    if (code != CURLE_OK && t->resend_fresh && !t->ending) {
      resend_fresh(t);
      continue;
    }
    if (code != CURLE_OK && !t->delivered) note_failure(t, code);
    queue_ending(t, code == CURLE_OK ? StreamEnd::BodyEnded : StreamEnd::TransportError);
  }
}

void HttpClient::Loop::fire_deadlines() {
  const Clock::time_point now = Clock::now();
  while (!deadlines.empty() && deadlines.top().at <= now) {
    const DeadlineEntry entry = deadlines.top();
    deadlines.pop();
    Transfer* t = entry.transfer;
    if (t->generation != entry.generation || t->ending) continue;
    // Deadlines only move later, so an entry is re-queued at the transfer's current one.
    const Clock::time_point due = t->deadline();
    if (due > now) {
      if (due > entry.at) deadlines.push({due, t, entry.generation});
      continue;
    }
    queue_ending(t, StreamEnd::TimedOut);
  }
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

void HttpClient::Loop::deliver_endings() {
  // Complete samples first, then the transfers that ended: a transfer both complete and ended
  // in this turn ends as a whole, so its connection is back in the pool before its callback
  // starts the next request.
  for (Transfer* t : ready) {
    if (t->ending || t->delivered) continue;
    t->delivered = true;
    RequestSample sample = take_sample(t, StreamEnd::BodyEnded);
    auto done = std::move(t->on_stream);
    load.fetch_sub(1, std::memory_order_relaxed);
    done(std::move(sample));
  }
  ready.clear();
  // Callbacks may start requests (which only queue) but never end one, so the list is stable.
  for (const auto& [t, end] : endings) end_transfer(t, end);
  endings.clear();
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

namespace {
// The loop whose thread this is, if any.
thread_local const void* current_loop = nullptr;
}  // namespace

std::size_t HttpClient::default_loop_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
}

Expected<std::unique_ptr<HttpClient>> HttpClient::create(std::size_t loops) {
  std::unique_ptr<HttpClient> client(new HttpClient());
  const char* key = std::getenv("OPENAI_API_KEY");
  client->notes_ = std::make_unique<TransportNotes>(key ? key : "");
  if (loops == 0) loops = default_loop_count();
  for (std::size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>();
    if (Status s = loop->init(*client->notes_); !s)
      return s.error();  // started loops stop with the client
    Loop* raw = loop.get();
    client->loops_.push_back(std::move(loop));
    raw->thread = std::thread([raw] {
      current_loop = raw;
      raw->run();
    });
    raw->thread_id = raw->thread.get_id();  // read only by requests, which come after this
  }
  return client;
}

HttpClient::~HttpClient() {
  for (auto& loop : loops_) {
    {
      std::lock_guard lock(loop->mutex);
      loop->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto w = write(loop->wake_fd, &one, sizeof one);
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

HttpClient::Loop& HttpClient::pick() {
  Loop* best = nullptr;
  for (auto& loop : loops_) {
    if (loop.get() == current_loop) {
      best = loop.get();
      break;
    }
    if (!best ||
        loop->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) {
      best = loop.get();
    }
  }
  best->load.fetch_add(1, std::memory_order_relaxed);
  return *best;
}

void HttpClient::start_stream(const std::string& url, const std::string& body,
                              const StreamOptions& options, StreamDone done) {
  Submission s;
  s.url = &url;
  s.body = &body;
  s.options = options;
  s.on_stream = std::move(done);
  pick().submit(std::move(s));
}

void HttpClient::start_get(std::string url, GetLimits limits, GetDone done) {
  Submission s;
  s.kind = Submission::Kind::Get;
  s.get_url = std::move(url);
  s.get_limits = limits;
  s.on_get = std::move(done);
  pick().submit(std::move(s));
}

void HttpClient::settle_connections(std::size_t keep_idle) {
  // A point's requests spread evenly over the loops and stay where they start.
  const std::size_t per_loop = (keep_idle + loops_.size() - 1) / loops_.size() + 1;
  std::vector<std::promise<void>> trimmed(loops_.size());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Submission s;
    s.kind = Submission::Kind::Trim;
    s.keep_idle = loops_.size() == 1 ? keep_idle : per_loop;
    s.trimmed = &trimmed[i];
    loops_[i]->submit(std::move(s));
  }
  for (auto& t : trimmed) t.get_future().wait();
}

std::vector<std::chrono::nanoseconds> HttpClient::loop_cpu_times() const {
  std::vector<std::chrono::nanoseconds> out;
  out.reserve(loops_.size());
  for (const auto& loop : loops_) {
    clockid_t clock{};
    timespec ts{};
    const bool read = pthread_getcpuclockid(loop->thread.native_handle(), &clock) == 0 &&
                      clock_gettime(clock, &ts) == 0;
    out.push_back(read ? std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)
                       : std::chrono::nanoseconds(0));
  }
  return out;
}

RequestSample stream_completion_with_timeout(HttpClient& client, const std::string& url,
                                             const jsonval::Json& body,
                                             std::chrono::nanoseconds idle_timeout,
                                             std::optional<std::chrono::nanoseconds> first_token_cap,
                                             std::uint32_t expected_tokens) {
  StreamOptions options;
  options.idle_timeout = idle_timeout;
  options.first_token_cap = first_token_cap;
  options.expected_tokens = expected_tokens;
  return stream_with_options(client, url, body, options);
}

RequestSample stream_with_options(HttpClient& client, const std::string& url,
                                  const jsonval::Json& body, const StreamOptions& options) {
  const std::string text = jsonval::dump_compact(body);
  std::promise<RequestSample> result;
  client.start_stream(url, text, options,
                      [&result](RequestSample&& s) { result.set_value(std::move(s)); });
  return result.get_future().get();
}

RequestSample stream_completion(HttpClient& client, const std::string& url,
                                const jsonval::Json& body,
                                std::optional<std::chrono::nanoseconds> first_token_cap,
                                std::uint32_t expected_tokens) {
  return stream_completion_with_timeout(client, url, body, IDLE_TIMEOUT, first_token_cap,
                                        expected_tokens);
}

std::optional<HttpResponse> http_get(HttpClient& client, const std::string& url, GetLimits limits) {
  std::promise<std::optional<HttpResponse>> result;
  client.start_get(url, limits,
                   [&result](std::optional<HttpResponse>&& r) { result.set_value(std::move(r)); });
  return result.get_future().get();
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tavrin::generator
