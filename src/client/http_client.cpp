/*
 * Starts and stops the event-loop threads and hands them their work. A request is packed into a
 * Submission, pick() chooses a loop, and submit() passes it over; the answer comes back through
 * the callback stored in it. The blocking functions at the end wrap that path in a promise and
 * wait on its future. Callers and loop threads share each loop's atomic counters, which pick(),
 * settle_connections and last_response_at read without taking its mutex.
 */
#include "client/http_client.h"

#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "console/secret.h"
#include "client/http_loop.h"
#include "client/transport_notes.h"
#include "transport/stamp.h"

namespace tavrin::client {
using namespace stream;

namespace {
// The loop whose thread this is, if any.
thread_local const void* current_loop = nullptr;
// How long settle_connections waits for the connections it opens.
constexpr std::chrono::seconds kWarmWait{2};
}  // namespace

// hardware_concurrency() may return 0 when the count is unknown; the clamp then still gives one
// loop. 6 processors give 1, 8 give 2, and 32 give 4 rather than 8.
std::size_t HttpClient::default_loop_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
}

Expected<std::unique_ptr<HttpClient>> HttpClient::create(
    std::size_t loops, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::vector<std::pair<std::string, std::string>>& api_headers) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<HttpClient> client(new HttpClient());
  const char* key = std::getenv("OPENAI_API_KEY");
  client->notes_ = std::make_unique<TransportNotes>(key ? key : "");
  // From here on no line of standard error shows it, wherever the text came from.
  console::set_secret(key ? key : "");
  // The API's own headers first, then the job's (which the job reader keeps apart from them).
  std::vector<std::pair<std::string, std::string>> extra = api_headers;
  extra.insert(extra.end(), headers.begin(), headers.end());
  // Only the job's headers are registered as secrets here, not api_headers. Standard error masks
  // just the values of at least MIN_SECRET_BYTES, while notes_ is handed each one.
  for (const auto& [name, value] : headers) {
    client->notes_->add_secret(value);
    if (value.size() >= TransportNotes::MIN_SECRET_BYTES) console::add_secret(value);
  }
  if (loops == 0) loops = default_loop_count();
  // Stamping is turned on before the first request, so that its events are stamped too.
  transport::keep_receive_stamps_on();
  for (std::size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->extra_headers = extra;
    // init runs before the loop has a thread or a place in loops_, so a failure here leaves only
    // the earlier loops for the destructor to stop and join.
    if (Status s = loop->init(*client->notes_); !s)
      return s.error();  // started loops stop with the client
    // The thread needs a pointer that outlives the move into loops_. The Loop itself stays put
    // when the vector grows, because the vector holds only unique_ptrs.
    Loop* raw = loop.get();
    client->loops_.push_back(std::move(loop));
    raw->thread = std::thread([raw] {
      // Set before run(), so that a callback starting another request is recognised by pick() as
      // being on this loop.
      current_loop = raw;
      raw->run();
    });
    raw->thread_id = raw->thread.get_id();  // read only by requests, which come after this
  }
  return client;
}

HttpClient::~HttpClient() {
  // Every loop is told to stop before any is joined, so they wind down side by side instead of one
  // after another. The flag is set before the write to wake_fd, so a loop woken by it finds
  // stopping already true.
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

// A loop's own thread gets its own loop even when another has less load. Otherwise the lowest load
// wins, and a tie goes to the earlier loop. The relaxed reads make this a balancing hint: two
// threads may choose the same loop at once. best is never null, because create() makes at least
// one loop.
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
  // Only the addresses are stored, so both strings must outlive the request; start_get moves its
  // URL in instead.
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

void HttpClient::settle_connections(std::size_t keep_idle, std::string_view warm_url) {
  // A point's requests spread evenly over the loops and stay where they start.
  const std::size_t share = (keep_idle + loops_.size() - 1) / loops_.size();
  // Sized once and never resized, because each Submission carries a pointer to its element.
  std::vector<std::promise<void>> trimmed(loops_.size());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Submission s;
    s.kind = Submission::Kind::Trim;
    // The share is rounded up: keep_idle 10 over 4 loops gives 3, so each loop may keep 4 and
    // warms up to 3. These submissions go to every loop directly, past pick(), and so add nothing
    // to its load counts.
    s.keep_idle = loops_.size() == 1 ? keep_idle : share + 1;
    s.trimmed = &trimmed[i];
    s.warm_url = warm_url;
    s.warm = share;
    loops_[i]->submit(std::move(s));
  }
  // This wait has no time limit. Called on a loop thread, it would wait for a trim that the same
  // thread has to carry out. The warming counts are polled only after all loops have reported.
  for (auto& t : trimmed) t.get_future().wait();
  // Connections that take longer than this to open are left to finish during the point.
  const auto give_up = Clock::now() + kWarmWait;
  // One deadline covers all loops together, so the polling lasts about 2 s in total, not 2 s for
  // each.
  for (auto& loop : loops_) {
    while (loop->warming_count.load() > 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::vector<std::chrono::nanoseconds> HttpClient::loop_cpu_times() const {
  std::vector<std::chrono::nanoseconds> out;
  out.reserve(loops_.size());
  for (const auto& loop : loops_) {
    clockid_t clock{};
    timespec ts{};
    const bool read = pthread_getcpuclockid(loop->thread.native_handle(), &clock) == 0 &&
                      clock_gettime(clock, &ts) == 0;
    // A clock that cannot be read still adds a zero, so entry i stays with loop i and two readings
    // can be subtracted entry by entry.
    out.push_back(read ? std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)
                       : std::chrono::nanoseconds(0));
  }
  return out;
}

Clock::time_point HttpClient::last_response_at() const {
  Clock::rep latest = 0;
  for (const auto& loop : loops_) {
    // Each loop publishes its instant as a bare tick count, which fits an atomic; the largest is
    // turned back into a time point below.
    latest = std::max(latest, loop->last_response.load(std::memory_order_relaxed));
  }
  return Clock::time_point(Clock::duration(latest));
}

std::string_view user_agent() { return "tavrin-bench/" TAVRIN_VERSION; }

std::vector<std::string> header_lines(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view api_key) {
  const auto is_user_agent = [](const auto& h) {
    return strcasecmp(h.first.c_str(), "User-Agent") == 0;
  };
  std::vector<std::string> lines;
  if (std::none_of(headers.begin(), headers.end(), is_user_agent)) {
    lines.push_back("User-Agent: " + std::string(user_agent()));
  }
  if (!api_key.empty()) lines.push_back("Authorization: Bearer " + std::string(api_key));
  for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
  return lines;
}

RequestSample stream_completion_with_timeout(
    HttpClient& client, const std::string& url, const jsonval::Json& body,
    std::chrono::nanoseconds idle_timeout, std::optional<std::chrono::nanoseconds> first_token_cap,
    std::uint32_t expected_tokens) {
  StreamOptions options;
  options.idle_timeout = idle_timeout;
  options.first_token_cap = first_token_cap;
  options.expected_tokens = expected_tokens;
  return stream_with_options(client, url, body, options);
}

RequestSample stream_with_options(HttpClient& client, const std::string& url,
                                  const jsonval::Json& body, const StreamOptions& options) {
  // start_stream borrows this text, so it has to stay in scope until the future is ready. The
  // callback's reference to result rests on the same wait, and the wait would never end on the
  // loop thread that has to run the callback.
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
  // A transport error arrives as an empty optional, which also fulfils the promise, so the caller
  // wakes on failure as well.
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
    // limit changes only when the system accepts the new value, so the result is what is in force:
    // soft 1024 and hard 4096 return 4096, or 1024 if the raise is refused. A return of 0 means
    // the limit could not be read.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tavrin::client
