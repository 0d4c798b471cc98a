// The event loop behind HttpClient, private to the client's implementation: the state of one
// loop thread and of the requests on it. The loop (setup, taking requests up, waiting on epoll)
// lives in http_loop.cpp; a stream's life on the loop's own connections in http_exchange.cpp; a
// GET's, through libcurl's multi interface, in http_get.cpp.
#pragma once

#include <curl/curl.h>
#include <simdjson.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/http_client.h"
#include "stream/stream.h"
#include "transport/connection.h"
#include "transport/endpoint.h"
#include "transport/framing.h"
#include "transport/pool.h"
#include "transport/ring.h"
#include "transport/stamp.h"

namespace tavrin::client {

// A GET on the loop: one easy handle of libcurl's multi interface.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t live_index = 0;  // position in the loop's list of live transfers
  bool ending = false;         // its outcome is queued for delivery
  char error[CURL_ERROR_SIZE] = {};
  HttpClient::GetDone on_get;
  std::string body;
  std::size_t max_bytes = SIZE_MAX;
  std::uint16_t status = 0;
};

// A streamed request on the loop: its bytes to send, its connection and its reader. The loop
// writes the request on the connection and reads the answer itself.
struct Exchange : transport::ResponseSink {
  std::uint64_t generation = 0;  // tells live deadline entries from stale ones
  std::size_t live_index = 0;    // position in the loop's list of live exchanges
  const std::string* url = nullptr;
  const std::string* body = nullptr;
  std::string origin;
  std::string head;       // the request's head
  std::size_t sent = 0;   // bytes of head and body sent
  bool sending = false;   // waiting for room in the socket
  transport::Connection* conn = nullptr;
  transport::ResponseFramer framer;
  std::optional<stream::StreamReader> reader;
  HttpClient::StreamDone on_stream;
  bool ending = false;     // its outcome is queued for delivery
  bool delivered = false;  // the sample was handed over; the body may still be draining
  bool resent = false;     // the second and last send is under way
  bool all_kernel = true;  // every read so far carried the kernel's stamp
  bool ready_queued = false;
  stream::Clock::time_point sent_at;  // when the request's last byte went out
  stream::Clock::time_point arrived;  // of the bytes being read
  std::optional<stream::Clock::time_point> drain_deadline;

  void on_head(std::uint16_t status) override {
    if (!delivered) reader->on_head(status);
  }
  void on_body(std::string_view bytes) override {
    if (!delivered) reader->on_body(bytes, arrived);
  }
  // The next instant at which the loop must look at it.
  stream::Clock::time_point deadline() const;
};

struct ExchangeDeadline {
  stream::Clock::time_point at;
  Exchange* exchange;
  std::uint64_t generation;
  bool operator>(const ExchangeDeadline& o) const { return at > o.at; }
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
  std::string warm_url;                   // Trim: open connections to it ...
  std::size_t warm = 0;                   // ... until this many are idle
};

struct HttpClient::Loop : transport::Watcher {
  static constexpr int kMaxEvents = 512;  // taken from epoll at once
  CURLM* multi = nullptr;     // the GETs'
  bool tearing_down = false;  // the multi handle is being cleaned up
  TransportNotes* notes = nullptr;  // the client's
  // Headers (name, value) of the caller's own, sent with every request.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  int epoll_fd = -1;
  int wake_fd = -1;
  curl_slist* get_headers = nullptr;
  std::string ca_bundle;
  simdjson::dom::parser parser;

  // Streams: the loop's own connections.
  CURLSH* share = nullptr;
  transport::ClockMap clock_map;
  std::string fixed_headers;  // of every POST, after Host
  std::unordered_map<int, transport::Connection*> connecting_fds;
  std::unique_ptr<transport::Pool> pool;
  std::unordered_map<std::string, std::optional<transport::Endpoint>> endpoints;
  std::priority_queue<ExchangeDeadline, std::vector<ExchangeDeadline>, std::greater<>>
      exchange_deadlines;
  std::vector<std::unique_ptr<Exchange>> free_exchanges;
  std::vector<Exchange*> live_exchanges;
  std::vector<std::pair<Exchange*, stream::StreamEnd>> exchange_endings;
  std::vector<Exchange*> ready_exchanges;
  std::vector<char> read_buffer;
  // Plain connections are read through the ring where the kernel offers one (then epoll only
  // says when a waiting send may go on), else with one recvmsg per readiness of epoll. The
  // ring also watches the epoll descriptor, for libcurl's sockets, TLS and the wake-up.
  std::unique_ptr<transport::RecvRing> ring;
  std::unordered_map<int, std::uint64_t> ring_fds;  // socket -> its connection's order
  std::unordered_map<std::uint64_t, transport::Connection*> ring_conns;  // by order
  bool epoll_unsettled = false;  // epoll's last answer was not empty: ask it again

  std::optional<stream::Clock::time_point> curl_deadline;
  std::vector<std::unique_ptr<Transfer>> free_transfers;
  std::vector<Transfer*> live;  // transfers on the loop, in no particular order
  std::vector<std::pair<Transfer*, stream::StreamEnd>> endings;

  std::mutex mutex;  // guards `pending` and `stopping`
  std::vector<Submission> pending;
  std::deque<Submission> taking;  // taken from `pending`, not started yet (loop thread only)
  bool stopping = false;
  std::atomic<bool> wake_armed{false};
  // Requests handed to this loop whose callbacks have not run yet; the client sends new work
  // to the least loaded loop.
  std::atomic<std::size_t> load{0};
  // When a stream on this loop last made progress (see HttpClient::last_response_at; stream::Clock
  // ticks); written by the loop thread only.
  std::atomic<stream::Clock::rep> last_response{0};
  std::thread thread;
  std::thread::id thread_id;

  ~Loop();
  Status init(TransportNotes& client_notes);
  Status init_multi();
  void submit(Submission s);
  void run();

  // transport::Watcher
  void watch(int fd, std::uint32_t epoll_events, transport::Connection& c) override;
  void unwatch(int fd) override;

  // curl callbacks
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static size_t on_header(char* data, size_t size, size_t n, void* transfer);
  static size_t on_write(char* data, size_t size, size_t n, void* transfer);

 private:
  int wait_ms() const;
  void take_submissions();
  void start(Submission& s);
  Transfer* acquire();
  bool open_easy(Transfer& t);  // a new handle with the options that never change
  void collect_done();
  void run_curl_timers();  // lets curl act on its due timers
  void dispatch(const epoll_event* events, int n);
  void take_wake();  // the wake-up descriptor was written: reads it and lets it be written again
  void open_ring();
  void wait_on_ring();
  void on_ring_read(const transport::RecvRing::Read& r, stream::Clock::time_point read_at);
  void queue_ending(Transfer* t, stream::StreamEnd end);
  void note_failure(Transfer* t, CURLcode code);
  void end_transfer(Transfer* t, stream::StreamEnd end);
  void release(Transfer* t);
  void deliver_endings();
  void abort_all();
  void refuse_submission(Submission& s);

  // Streams on the loop's own connections (http_exchange.cpp).
  Status init_streams();
  void start_exchange(Submission& s);
  void connect_exchange(Exchange* x, bool fresh);
  void on_progress(Exchange* x, transport::Connection::State state);
  void send_request(Exchange* x);
  void on_connection_event(transport::Connection* c, std::uint32_t events);
  void read_response(Exchange* x);
  // One read of `x`'s answer; false when the exchange is done with its connection.
  bool take_read(Exchange* x, const transport::Received& r, std::string_view data,
                 stream::Clock::time_point read_at);
  void response_done(Exchange* x);
  void connection_broke(Exchange* x, int code, const std::string& text);
  void on_idle_event(transport::Connection* c);
  void arm(Exchange* x);
  void fire_exchange_deadlines();
  void queue_exchange_ending(Exchange* x, stream::StreamEnd end);
  stream::RequestSample take_exchange_sample(Exchange* x, stream::StreamEnd end);
  void end_exchange(Exchange* x, stream::StreamEnd end);
  void release_exchange(Exchange* x);
  void deliver_exchange_endings();
  // The header lines every request carries: the user agent and, with a key, its bearer.
  std::vector<std::string> identity_headers() const;
  void trim_streams(const Submission& s);
  void warm_connections(std::size_t target, const std::string& url);
  void on_warm_progress(transport::Connection* c, transport::Connection::State state);
  // Connections opened ahead of a point that are still connecting.
  std::vector<transport::Connection*> warming;

 public:
  std::atomic<std::size_t> warming_count{0};  // warming's size, read by settle_connections
};

}  // namespace tavrin::client
