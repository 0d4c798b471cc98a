/*
 * Runs many streaming POST requests on one thread and timestamps the content events in their
 * responses. start() creates a Transfer, hands it to libcurl and records it in the live set; run()
 * then moves the bytes, during which on_data counts events and updates the times. A finished
 * transfer leaves the live set, is shown to the caller's callback, which may start another, and is
 * then freed. What is still live when run() stops can be carried on by a later run() or is
 * released by the destructor.
 */
#include "stream_driver.h"

#include <sys/resource.h>

#include <cstring>
#include <memory>

namespace tavrin::bench {

namespace {

constexpr std::string_view kMarker = "\"text\":\"";  // a content event of /v1/completions

// Markers beginning before `to` whose text (the byte after them) is present and non-empty.
std::uint64_t count_markers(std::string_view hay, std::size_t to) {
  std::uint64_t found = 0;
  for (std::size_t pos = hay.find(kMarker); pos != std::string_view::npos && pos < to;
       pos = hay.find(kMarker, pos + 1)) {
    // A marker at the very end of the piece is not counted yet, as its text byte is still to come;
    // on_data finds it again through the carry.
    std::size_t after = pos + kMarker.size();
    if (after < hay.size() && hay[after] != '"') ++found;
  }
  return found;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view piece(data, n);
  t->bytes += n;
  std::uint64_t found = count_markers(piece, piece.size());
  if (!t->carry.empty()) {
    // Markers that begin in the previous piece's tail but were not complete with their
    // first text byte there.
    std::string joined = t->carry;
    // No marker counts twice: a counted one spans 9 bytes with its text byte, while the carry
    // keeps at most the last 8.
    joined.append(piece.substr(0, std::min(piece.size(), kMarker.size())));
    found += count_markers(joined, t->carry.size());
  }
  if (found) {
    auto now = Clock::now();
    if (t->content_events == 0) t->first_content = now;
    t->last_content = now;
    t->content_events += found;
  }
  std::size_t keep = std::min(piece.size(), kMarker.size());
  t->carry.assign(piece.substr(piece.size() - keep));
  // libcurl aborts the transfer if this differs from the size it passed in.
  return n;
}

}  // namespace

StreamDriver::StreamDriver() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 20000L);
  headers_ = curl_slist_append(nullptr, "content-type: application/json");
}

StreamDriver::~StreamDriver() {
  for (Transfer* t : live_) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    delete t;
  }
  curl_multi_cleanup(multi_);
  // Freed last, since libcurl does not copy the list and the requests point to it.
  curl_slist_free_all(headers_);
}

void StreamDriver::start(std::size_t slot, const std::string& url, const std::string& body) {
  if (bodies_.size() <= slot) bodies_.resize(slot + 1);
  bodies_[slot] = body;
  auto* t = new Transfer;
  t->slot = slot;
  t->easy = curl_easy_init();
  curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t->easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, headers_);
  // libcurl keeps only this pointer, so a slot must not be started again while its transfer is
  // running.
  curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, bodies_[slot].c_str());
  curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodies_[slot].size()));
  curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
  // Taken before the handle is added, so time to first content includes connecting.
  t->sent = Clock::now();
  curl_multi_add_handle(multi_, t->easy);
  live_.insert(t);
}

void StreamDriver::run(const std::function<void(Transfer&, CURLcode)>& done, const std::function<bool()>& stop) {
  while (!live_.empty() && !stop()) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    CURLMsg* msg = nullptr;
    int left = 0;
    while ((msg = curl_multi_info_read(multi_, &left)) != nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      // Copied now because the message does not outlive removal of its handle.
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_, t->easy);
      live_.erase(t);
      std::unique_ptr<Transfer> owned(t);
      done(*t, code);  // may start new transfers
      curl_easy_cleanup(t->easy);
    }
    // Wakes early on socket activity; the 50 ms cap keeps stop() being asked while streams are
    // silent.
    curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
  }
}

std::uint64_t raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

}  // namespace tavrin::bench
