// A GET's life on its loop: an easy handle of libcurl's multi interface from the pool, curl's
// callbacks as the answer arrives, and its ending handed to the request's callback.
#include <curl/curl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "client/http_loop.h"
#include "client/transport_notes.h"

namespace tavrin::client {
using namespace stream;

namespace {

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
  ev.data.u64 = (static_cast<std::uint64_t>(s) << 1) | 1u;
  if (socketp) {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, s, &ev);
  } else {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, s, &ev);
    curl_multi_assign(loop->multi, s, loop);
  }
  return 0;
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
  // A blank line closes a header block; interim (1xx) blocks are passed over.
  const bool blank =
      (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && *data == '\n');
  if (blank && t->status == 0) {
    const std::uint16_t code = response_code(t->easy);
    if (code >= 200) t->status = code;
  }
  return len;
}

size_t HttpClient::Loop::on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (len > t->max_bytes - t->body.size()) return 0;  // ends it as a write error
  t->body.append(data, len);
  return len;
}

// A pooled transfer with its easy handle, or null.
Transfer* HttpClient::Loop::acquire() {
  std::unique_ptr<Transfer> t;
  if (!free_transfers.empty()) {
    t = std::move(free_transfers.back());
    free_transfers.pop_back();
  } else {
    t = std::make_unique<Transfer>();
  }
  if (!t->easy && !open_easy(*t)) {
    free_transfers.push_back(std::move(t));
    return nullptr;
  }
  t->ending = false;
  t->error[0] = '\0';
  t->body.clear();
  t->status = 0;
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
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, get_headers);
  if (!ca_bundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_bundle.c_str());
  return true;
}

void HttpClient::Loop::release(Transfer* t) {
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

// Hands a GET's outcome to its callback and returns the transfer to the pool.
void HttpClient::Loop::end_transfer(Transfer* t, StreamEnd end) {
  curl_multi_remove_handle(multi, t->easy);
  std::optional<HttpResponse> response;
  if (end == StreamEnd::BodyEnded) response = HttpResponse{t->status, std::move(t->body)};
  if (response) notes->status(response->status);
  auto done = std::move(t->on_get);
  release(t);
  load.fetch_sub(1, std::memory_order_relaxed);
  done(std::move(response));
}

void HttpClient::Loop::note_failure(Transfer* t, CURLcode code) {
  std::string text = t->error[0] ? t->error : curl_easy_strerror(code);
  // curl's text may stop at its own category ("Couldn't connect to server"); the system's
  // reason says which way it failed.
  long os_errno = 0;
  curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) {
    const std::string os_text = std::strerror(static_cast<int>(os_errno));
    if (text.find(os_text) == std::string::npos) text += " (" + os_text + ")";
  }
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  curl_off_t connected_us = 0;
  curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  text = transport::connect_failure_text(url != nullptr ? url : "", static_cast<int>(code),
                                         connected_us > 0, std::move(text));
  notes->failure(static_cast<int>(code), text);
}

void HttpClient::Loop::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    const CURLcode code = msg->data.result;
    if (code != CURLE_OK) note_failure(t, code);
    queue_ending(t, code == CURLE_OK ? StreamEnd::BodyEnded : StreamEnd::TransportError);
  }
}

void HttpClient::Loop::deliver_endings() {
  // Callbacks may start requests (which only queue) but never end one, so the list is stable.
  for (const auto& [t, end] : endings) end_transfer(t, end);
  endings.clear();
}

}  // namespace tavrin::client
