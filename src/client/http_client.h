// The one HTTP client of a run: event-loop threads that the client owns (each with epoll over
// its sockets, one timer and its own connection pool), so thousands of concurrent streams cost a
// few threads. A request is a state machine on one loop; callers hand it in and get its result
// through a callback that runs on that loop's thread.
//
// Streams go over the loop's own connections (see transport/): libcurl resolves, connects and
// does TLS; the loop writes the request and reads the answer itself, one system call per
// readiness on plain HTTP, each read stamped with the kernel's receive time. GETs go through
// libcurl's multi interface on the same loop.
//
// Defaults are libcurl's: HTTP and HTTPS with certificate verification against the system's
// trust store, proxies from the usual environment variables (a stream's connection is a tunnel
// through the proxy), no time limit. Connections are reused. POSTs carry
// "content-type: application/json", and every request "User-Agent: tavrin-bench/<version>" and
// the key below if set.
//
// Connections: a request that dies on a reused connection before any byte of its answer arrived
// (the engine closed the connection as it went out) is sent once more, on a new connection; its
// clock keeps its start. Nothing else is ever sent twice: an answer cut after it began is a
// failure of that request.
//
// Two settings are read from the environment when the client is created:
// - OPENAI_API_KEY, when set and not empty, is sent as "Authorization: Bearer <key>" with every
//   request. It is never written anywhere; engine text that echoes it has it masked.
// - CURL_CA_BUNDLE, when set and not empty, names a PEM file of trusted certificates used
//   instead of the system store (as curl's own tool does). It exists so a test can trust a
//   certificate authority it generated; runs leave it unset.
//
// Standard error: the transport's own reason for a failure ("Connection refused", "Could not
// resolve host: ...", a certificate that does not verify) once per distinct cause, and an engine
// that answers 401 or 403, once each, as "[bench] " lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "stream/sample.h"
#include "stream/stream.h"
#include "jsonval/jsonval.h"

namespace tavrin::client {

// The time limits and expected length of one streamed completion.
struct StreamOptions {
  std::chrono::nanoseconds idle_timeout = stream::IDLE_TIMEOUT;
  std::optional<std::chrono::nanoseconds> first_token_cap;  // none: only the idle window
  std::uint32_t expected_tokens = 0;                        // the request's max_tokens
  // When set, a response head that has not arrived this long after the start ends the request
  // as first_token_timeout, even inside the windows above; none: only those windows.
  std::optional<std::chrono::nanoseconds> answer_limit;
  // Keep the reply's text in the sample (a chat turn that later turns carry).
  bool keep_text = false;
  // Header lines of this request alone ("name: value\r\n" each), after the client's own.
  std::string extra_headers;
};

// Bounds of one GET. An answer that is not complete within `time_limit`, or whose body grows
// beyond `max_bytes`, ends as a transport error.
struct GetLimits {
  std::chrono::milliseconds time_limit{0};  // 0: no time limit
  std::size_t max_bytes = SIZE_MAX;
};

// A whole answer to a GET; the body as received (decode it with jsonval::lossy_utf8).
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

class TransportNotes;

class HttpClient {
 public:
  using StreamDone = std::function<void(stream::RequestSample&&)>;
  using GetDone = std::function<void(std::optional<HttpResponse>&&)>;

  // Starts `loops` event-loop threads (0: default_loop_count()), each with its own connection
  // pool. Errors are Engine-kind BenchErrors whose text begins "HTTP client init: ".
  // `headers` (name, value) go with every request, after the client's own; their values are
  // masked in engine text as the key is (a gateway's tenant header can be a secret).
  // `api_headers` are those the endpoint's API asks for (see generator::api_headers): sent
  // before `headers`, their values masked only where they are the key.
  static Expected<std::unique_ptr<HttpClient>> create(
      std::size_t loops = 0, const std::vector<std::pair<std::string, std::string>>& headers = {},
      const std::vector<std::pair<std::string, std::string>>& api_headers = {});

  // One loop per four processors, at least one and at most four: a loop reads well over
  // 100,000 events a second, and the engine beside the harness needs processors too.
  static std::size_t default_loop_count();

  // Requests still in flight end as transport errors (their callbacks run) before the loop
  // thread is joined. Must not be called from a callback.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` (compact JSON text) to `url` and reads the answer as an event stream. `url` and
  // `body` are borrowed: they must stay valid until `done` has been called. `done` runs on a
  // loop thread exactly once, with the request's sample; it may start further requests but
  // must not block. The stream's clock starts when the loop takes the request up. The sample
  // is handed over as soon as it is complete ("[DONE]", or a full error body), without waiting
  // for the body to end; the rest of the body is drained for a short while so the connection
  // can be reused, then cut. A request started from a loop thread runs on that loop (it reuses
  // that loop's connections); one started elsewhere goes to the loop with the fewest requests.
  void start_stream(const std::string& url, const std::string& body, const StreamOptions& options,
                    StreamDone done);

  // GETs `url` within `limits`; `done` gets the status and body, or none on a transport
  // error (or a limit reached). Same threading rules as start_stream.
  void start_get(std::string url, GetLimits limits, GetDone done);

  // For each loop: when it has no request in flight (bodies still draining are cut) and more
  // connections open than its share of `keep_idle` (with one to spare when there are several
  // loops), closes the surplus and keeps the rest for reuse, so that the next requests do not
  // share the loop with a crowd of idle connections and pay no new connection setup. Given
  // `warm_url`, also opens connections to it until each loop holds its share idle, and waits
  // (up to 2 s) for them to open: the point's first requests then pay no connection setup
  // either. Blocks until done; not for a loop thread.
  void settle_connections(std::size_t keep_idle, std::string_view warm_url = {});

  // CPU time each loop thread has used so far, in loop order (zero for a clock that cannot be
  // read). Two readings around a point tell how busy the client was.
  std::vector<std::chrono::nanoseconds> loop_cpu_times() const;

  // The latest instant at which any stream made progress, on any loop: an output event arrived
  // (comments, keep-alives and other bytes do not count), or an answer with an HTTP status
  // outside 2xx came in; the clock's epoch before the first. Tells an engine that stopped
  // answering from one that is slow.
  stream::Clock::time_point last_response_at() const;

 private:
  struct Loop;
  HttpClient() = default;
  // The loop a request started by this thread goes to: this thread's own, else the least
  // loaded one. Counts the request in that loop's load.
  Loop& pick();
  std::unique_ptr<TransportNotes> notes_;  // shared by the loops, which stop first
  std::vector<std::unique_ptr<Loop>> loops_;
};

// Blocking forms, for threads other than the loop thread: send one request and wait for it.
stream::RequestSample stream_completion_with_timeout(
    HttpClient& client, const std::string& url, const jsonval::Json& body,
    std::chrono::nanoseconds idle_timeout, std::optional<std::chrono::nanoseconds> first_token_cap,
    std::uint32_t expected_tokens);
// The same with the idle window stream::IDLE_TIMEOUT.
stream::RequestSample stream_completion(HttpClient& client, const std::string& url,
                                const jsonval::Json& body,
                                std::optional<std::chrono::nanoseconds> first_token_cap,
                                std::uint32_t expected_tokens);
// The same with every option given.
stream::RequestSample stream_with_options(HttpClient& client, const std::string& url,
                                  const jsonval::Json& body, const StreamOptions& options);
std::optional<HttpResponse> http_get(HttpClient& client, const std::string& url,
                                     GetLimits limits = {});

// "tavrin-bench/<version>", sent as the User-Agent of every request, so the logs of proxies and
// gateways name the client.
std::string_view user_agent();

// The header lines ("Name: value") of every request to the engine: the harness's User-Agent
// unless `headers` gives one, then the key as "Authorization: Bearer <key>" when there is one,
// then `headers` as given. Header names are compared without regard to case, as HTTP does: a
// "user-agent" of the caller's own replaces the harness's, so one User-Agent goes out.
std::vector<std::string> header_lines(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view api_key);

// Raises the soft limit on open files to the hard limit; returns the soft limit now in force.
// Each in-flight stream holds one socket: when the limit is below the concurrency, the surplus
// requests fail as connection_failed samples.
std::uint64_t raise_open_file_limit();

}  // namespace tavrin::client
