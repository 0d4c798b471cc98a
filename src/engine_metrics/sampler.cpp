// The sampler's thread: its own libcurl multi handle, one easy handle per endpoint (kept, so
// its connection is reused), every endpoint of a round read at once.
#include "engine_metrics/sampler.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <atomic>

#include "console/console.h"
#include "error/error.h"
#include "console/secret.h"
#include "jsonval/jsonval.h"
#include "power/monitor.h"

namespace tavrin::engine_metrics {

namespace {

// How often a round in progress looks at the stop flag.
constexpr int kPollMs = 50;

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// One endpoint: its handle, the body of the read in progress, its reads so far and what has
// been said about it.
struct Endpoint {
  // Fixed once the constructor has run; `shown` is what messages and saved lines carry.
  std::string url;
  std::string shown;  // without credentials
  CURL* easy = nullptr;
  std::string body;
  std::size_t max_bytes = 0;
  CURLcode code = CURLE_OK;
  // Set by a CURLMSG_DONE message in read_all; a read cut off before that message stays false.
  bool done = false;
  Tracker tracker;
  // Each flag goes from false to true once and is not reset, so an endpoint failing every 500 ms
  // gives one message, not two a second.
  bool said_failure = false, said_nothing_known = false, said_restart = false;
  bool said_replicas = false;
};

}  // namespace

struct Sampler::State {
  // Also held by the thread in run() except while a round is under way, so callers can ask for
  // reads and copy figures during slow network calls.
  std::mutex mutex;  // guards the members up to `figures`
  std::condition_variable wake;
  Place place;
  bool in_point = false;
  // Tells run() to start its deadline afresh; without it a new point would wait out the deadline
  // left by the point before.
  bool point_began = false;  // a point began since the thread last looked
  std::optional<std::string> once;  // a read asked for by read_once
  // Counts finished rounds asked for by read_once; a caller waits for the count to move on, which
  // a notify meant for someone else cannot fake.
  std::uint64_t once_done = 0;
  bool closing = false;  // the point's last read, asked for by point_ends
  std::uint64_t closing_done = 0;
  std::vector<PointFigures> figures;
  std::optional<std::string> write_failure;  // the first write of the file that failed
  // Atomic because read_all checks it during a round, when the mutex is not held.
  std::atomic<bool> stopping{false};

  // From here on the members have no lock: the constructor fills them before the thread starts,
  // and stop() and the destructor touch them after the join.
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;          // of the reads of the origin's URLs
  curl_slist* foreign_headers = nullptr;  // of the others'
  std::vector<Endpoint> endpoints;
  std::FILE* out = nullptr;
};

namespace {

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* e = static_cast<Endpoint*>(user);
  const size_t len = size * n;
  // The body is at most max_bytes long at every call, so the subtraction cannot wrap. With a cap
  // of 100 and 90 bytes held, a chunk of 10 is taken and one of 11 refused.
  if (len > e->max_bytes - e->body.size()) return 0;  // ends the read as a write error
  e->body.append(data, len);
  return len;
}

void say(const std::string& text) { console::write_line("[bench] engine metrics: " + text + "\n"); }

// Why a read gave no text, or none when it did (status 200 and a whole body).
std::optional<std::string> failure(const Endpoint& e, std::chrono::milliseconds limit,
                                   std::size_t max_bytes) {
  // A read with no completion message is reported like a timeout, since its code is still the
  // CURLE_OK set at the start of the round. This test has to come before those on the code.
  if (!e.done || e.code == CURLE_OPERATION_TIMEDOUT) {
    return "no complete answer within " + ms_text(limit);
  }
  // on_write returns short when the cap would be passed, and libcurl turns that into this code.
  // The default cap of 8 << 20 bytes is shown as 8192 KiB.
  if (e.code == CURLE_WRITE_ERROR) {
    return "a body over " + std::to_string(max_bytes >> 10) + " KiB";
  }
  if (e.code != CURLE_OK) return std::string("failed (") + curl_easy_strerror(e.code) + ")";
  long status = 0;
  curl_easy_getinfo(e.easy, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, libcurl's default, so a 302 is reported here and the request's
  // headers go no further.
  if (status != 200) return "answered HTTP " + std::to_string(status);
  return std::nullopt;
}

// Reads every endpoint at once; each read ends within its time limit, or when the sampler stops.
void read_all(CURLM* multi, std::vector<Endpoint>& endpoints, const std::atomic<bool>& stopping) {
  for (Endpoint& e : endpoints) {
    // Clears what the last round left; on_write appends, so an old body would run into the new one
    // and use up its cap.
    e.body.clear();
    e.done = false;
    e.code = CURLE_OK;
    if (e.easy != nullptr) curl_multi_add_handle(multi, e.easy);
  }
  int running = 0;
  curl_multi_perform(multi, &running);
  while (running > 0 && !stopping.load(std::memory_order_relaxed)) {
    // Sleeps until a socket is ready or kPollMs has passed, which bounds how long a stop goes
    // unnoticed.
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    curl_multi_perform(multi, &running);
  }
  int left = 0;
  // Results are collected before the handles are removed below, because a message does not survive
  // the removal of its handle.
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    for (Endpoint& e : endpoints) {
      if (e.easy != m->easy_handle) continue;
      e.done = true;
      e.code = m->data.result;
    }
  }
  for (Endpoint& e : endpoints) {
    // A finished easy handle must leave the multi handle before it can be added again for the next
    // round. This also abandons the transfers still running when the sampler stops.
    if (e.easy != nullptr) curl_multi_remove_handle(multi, e.easy);
  }
}

}  // namespace

namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits a URL into the parts that decide its origin, all empty when there is no "://". Under
// http, the authority "u:p@Host" gives host "host" and port "80".
Origin origin_of(std::string_view url) {
  Origin o;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return o;
  o.scheme = lower(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  // Cut at the path, query or fragment first, so that an '@' or ':' further on is not taken for
  // credentials or a port.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // "[::1]:8000": the port follows the bracket.
  const std::size_t bracket = authority.rfind(']');
  // In "[::1]" the last colon is inside the bracket, so there is no port; in "[::1]:8000" it comes
  // after the bracket and 8000 is the port.
  const std::size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string_view::npos &&
                        (bracket == std::string_view::npos || colon > bracket);
  o.host = lower(has_port ? authority.substr(0, colon) : authority);
  o.port = has_port ? std::string(authority.substr(colon + 1)) : "";
  // Also covers a colon with nothing after it. A scheme other than http and https keeps an empty
  // port.
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  const Origin x = origin_of(a);
  // Two texts without a scheme both give an empty Origin and would compare equal; the test on the
  // scheme makes them differ, so neither is sent the engine's headers.
  return !x.scheme.empty() && x == origin_of(b);
}

std::chrono::milliseconds read_limit(std::chrono::milliseconds interval) {
  // The lower bound matters because libcurl takes a timeout of 0 as no limit. An interval of 500
  // ms gives 500 ms, and 30000 ms gives 10000 ms.
  return std::clamp(interval, std::chrono::milliseconds(1), kLongestRead);
}

Sampler::Sampler(SamplerOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  State& s = *state_;
  s.multi = curl_multi_init();
  for (const std::string& h : options_.headers) s.headers = curl_slist_append(s.headers, h.c_str());
  for (const std::string& h : options_.foreign_headers) {
    s.foreign_headers = curl_slist_append(s.foreign_headers, h.c_str());
  }
  // Sized once, before the loop: libcurl keeps the address of each Endpoint for on_write, so the
  // vector must not grow or move its elements afterwards.
  s.endpoints.resize(options_.urls.size());
  for (std::size_t i = 0; i < options_.urls.size(); ++i) {
    Endpoint& e = s.endpoints[i];
    e.url = options_.urls[i];
    e.shown = console::without_credentials(e.url);
    e.max_bytes = options_.max_bytes;
    e.easy = curl_easy_init();
    if (e.easy == nullptr) continue;
    curl_easy_setopt(e.easy, CURLOPT_URL, e.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which are process-wide and do not suit a
    // transfer on a second thread.
    curl_easy_setopt(e.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(read_limit(options_.interval).count()));
    // The key and the job's headers go only where the engine's own requests go.
    const bool own = options_.origin.empty() || same_origin(e.url, options_.origin);
    // libcopies nothing of a header list, it keeps the pointer; both lists therefore live until
    // the destructor has cleaned up the easy handles.
    curl_easy_setopt(e.easy, CURLOPT_HTTPHEADER, own ? s.headers : s.foreign_headers);
    curl_easy_setopt(e.easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e.easy, CURLOPT_WRITEDATA, &e);
  }
  if (options_.file) {
    s.out = std::fopen(options_.file->c_str(), "w");
    if (s.out == nullptr) {
      s.write_failure = "cannot write " + options_.file->string() + ": " + os_error_text(errno);
    }
  }
  // Started last, as run() uses the handles, endpoints and file set up above without a lock.
  thread_ = std::thread(&Sampler::run, this);
}

Sampler::~Sampler() {
  // Joins the thread first, so nothing is reading through the handles when they are freed.
  stop();
  State& s = *state_;
  for (Endpoint& e : s.endpoints) {
    if (e.easy != nullptr) curl_easy_cleanup(e.easy);
  }
  if (s.multi != nullptr) curl_multi_cleanup(s.multi);
  curl_slist_free_all(s.headers);
  curl_slist_free_all(s.foreign_headers);
  if (s.out != nullptr) std::fclose(s.out);
}

void Sampler::stop() {
  State& s = *state_;
  {
    // Setting the flag under the mutex means a waiter that has just tested its condition is
    // already asleep when the notify comes, and cannot miss it.
    std::lock_guard lock(s.mutex);
    s.stopping.store(true, std::memory_order_relaxed);
  }
  s.wake.notify_all();
  if (thread_.joinable()) thread_.join();
  // Closing can be what reports a failed write, so its result is kept unless an earlier failure is
  // already held. The null pointer makes a second call, and the destructor, skip the file.
  if (s.out != nullptr) {
    if (std::fclose(s.out) != 0 && !s.write_failure) {
      s.write_failure = "cannot write " + options_.file->string() + ": " + os_error_text(errno);
    }
    s.out = nullptr;
  }
}

std::optional<std::string> Sampler::write_failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->write_failure;
}

void Sampler::read_once(std::string_view phase) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stopping.load(std::memory_order_relaxed)) return;
  s.once = std::string(phase);
  // Taken under the same lock as the request, so the round that answers it is the one that brings
  // once_done to this value.
  const std::uint64_t target = s.once_done + 1;
  s.wake.notify_all();
  s.wake.wait(lock, [&] { return s.once_done >= target || s.stopping.load(); });
}

void Sampler::point_begins(Place place) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // The figures take a copy of the place before it is moved from below. The new entry is last in
    // the vector, which is where run() looks for the current point.
    s.figures.emplace_back().place = place;
    s.place = std::move(place);
    s.in_point = true;
    s.point_began = true;
  }
  s.wake.notify_all();
}

void Sampler::point_ends() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.in_point = false;
  // With no point begun there is no entry to add to, and run() would compute an index from an
  // empty vector.
  if (s.stopping.load(std::memory_order_relaxed) || s.figures.empty()) return;
  s.closing = true;
  const std::uint64_t target = s.closing_done + 1;
  s.wake.notify_all();
  s.wake.wait(lock, [&] { return s.closing_done >= target || s.stopping.load(); });
}

std::vector<PointFigures> Sampler::point_figures() const {
  std::lock_guard lock(state_->mutex);
  return state_->figures;
}

void Sampler::run() {
  State& s = *state_;
  const auto stopping = [&] { return s.stopping.load(std::memory_order_relaxed); };
  Clock::time_point deadline{};
  std::unique_lock lock(s.mutex);
  while (!stopping()) {
    if (s.once) {
      // Copied before unlocking, since `once` is guarded by the mutex while round() runs without
      // it.
      const Place place{*s.once, std::nullopt, std::nullopt};
      lock.unlock();
      round(place, std::nullopt);
      lock.lock();
      s.once.reset();
      ++s.once_done;
      s.wake.notify_all();
      continue;
    }
    // Tested before in_point, which point_ends has already cleared. If a regular round was running
    // when the point ended, this is a further one, so the last read starts after the end was asked
    // for.
    if (s.closing) {
      const Place place = s.place;
      const std::size_t index = s.figures.size() - 1;
      lock.unlock();
      round(place, index);
      lock.lock();
      s.closing = false;
      ++s.closing_done;
      s.wake.notify_all();
      continue;
    }
    if (!s.in_point) {
      // Needs no condition of its own: any wake, spurious or not, goes back to the top, where
      // every request is looked at again.
      s.wake.wait(lock);
      continue;
    }
    if (s.point_began) {
      s.point_began = false;
      deadline = Clock::now();
    }
    const auto now = Clock::now();
    if (now < deadline) {
      s.wake.wait_until(lock, deadline);
      continue;
    }
    const Place place = s.place;
    // Stays valid while the lock is released, because figures only grows; a point that begins
    // meanwhile is appended after it.
    const std::size_t index = s.figures.size() - 1;
    lock.unlock();
    round(place, index);
    lock.lock();
    deadline = power::next_tick(deadline, now, options_.interval);
  }
  s.wake.notify_all();  // a read_once waiting for a round that will not come
}

void Sampler::round(const Place& place, std::optional<std::size_t> point) {
  State& s = *state_;
  if (s.multi == nullptr) return;
  // Taken once before the reads, so every line of a round carries the same t_ms.
  const auto at = Clock::now();
  const double t_ms = std::chrono::duration<double, std::milli>(at - options_.run_start).count();
  read_all(s.multi, s.endpoints, s.stopping);
  if (s.stopping.load(std::memory_order_relaxed)) return;  // reads cut short say nothing
  std::vector<Derived> got;
  std::string lines;
  for (Endpoint& e : s.endpoints) {
    // A failed read skips the tracker, so the next good one is compared with the last good one:
    // reads at 0 and 1000 ms with a failure at 500 give one interval of 1 s.
    if (auto why = failure(e, read_limit(options_.interval), options_.max_bytes)) {
      if (!std::exchange(e.said_failure, true)) {
        say("GET " + e.shown + ": " + *why + "; its failed reads are left out, and not said again");
      }
      continue;
    }
    const Reading reading = parse_metrics(e.body);
    if (reading.raw.empty()) {
      if (!std::exchange(e.said_nothing_known, true)) {
        say(e.shown + (reading.samples == 0 ? " answers no Prometheus metrics text"
                                            : " answers no metric family of a known engine") +
            "; nothing is read from it");
      }
      continue;
    }
    Derived d = e.tracker.next(t_ms, reading);
    if (d.replicas && !std::exchange(e.said_replicas, true)) {
      say("successive reads of " + e.shown + " disagree as only several engines behind one " +
          "address explain (" + d.replicas_sign + "): no rate is derived from it from here " +
          "on; list each replica's /metrics in metricsUrls");
    }
    if (!d.went_down.empty() && !d.replicas && !std::exchange(e.said_restart, true)) {
      std::string names;
      for (const std::string& n : d.went_down) names += (names.empty() ? "" : ", ") + n;
      say(names + " went down at " + e.shown +
          " (the engine restarted?): no rate across that read, and not said again");
    }
    if (s.out != nullptr) {
      lines += jsonval::dump_shortest(record(t_ms, place, e.shown, d, &reading.raw)) + "\n";
    }
    got.push_back(std::move(d));
  }
  if (got.empty()) return;
  // Depends on how many endpoints are configured, not how many answered: with two listed and one
  // answering, the "*" line is still written.
  const Derived together = s.endpoints.size() > 1 ? combine(got) : got.front();
  if (s.out != nullptr && s.endpoints.size() > 1) {
    lines += jsonval::dump_shortest(record(t_ms, place, "*", together, nullptr)) + "\n";
  }
  if (s.out != nullptr) {
    // A file that cannot take a read (a full disk) takes no more: the run ends as failed.
    if (std::fwrite(lines.data(), 1, lines.size(), s.out) != lines.size() ||
        std::fflush(s.out) != 0) {
      // Saved first, because fclose may change errno.
      const int error_number = errno;
      std::fclose(s.out);
      s.out = nullptr;
      std::lock_guard lock(s.mutex);
      s.write_failure =
          "cannot write " + options_.file->string() + ": " + os_error_text(error_number);
    }
  }
  // Rounds from read_once carry no point, so they add to no figures, yet they do move the trackers
  // on.
  if (point) {
    std::lock_guard lock(s.mutex);
    s.figures[*point].add(together);
  }
}

}  // namespace tavrin::engine_metrics
