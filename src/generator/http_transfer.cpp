// A transfer's life on its loop: an easy handle from the pool, curl's callbacks as the answer
// arrives, and its ending handed to the request's callback.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "generator/http_loop.h"
#include "generator/transport_notes.h"

namespace tavrin::generator {

namespace {

// How long a transfer whose reader has seen all it needs ("[DONE]", or a full error body) may
// go on draining after its sample was handed over. A body that ends in this window leaves its
// connection reusable; past it the transfer is cut and curl closes the connection.
constexpr auto kDrainWindow = std::chrono::milliseconds(100);

std::uint16_t response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
}

}  // namespace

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
  if (t->is_stream) t->note_answer_bytes();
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
  t->note_answer_bytes();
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
    t->last_response = &last_response;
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
  if (sample.error_body) notes->redact_error_body(*sample.error_body);
  if (sample.http_status) notes->error_answer(*sample.http_status, sample.error_body.value_or(""));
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

}  // namespace tavrin::generator
