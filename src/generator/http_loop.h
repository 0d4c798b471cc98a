// The event loop behind HttpClient, private to the client's implementation: the state of one
// loop thread and of the requests on it. The loop (setup, taking requests up, waiting on epoll)
// lives in http_loop.cpp; a transfer's life on it (easy handles, curl's callbacks, endings) in
// http_transfer.cpp.
#pragma once

#include <curl/curl.h>
#include <simdjson.h>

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

#include "generator/http_client.h"
#include "generator/stream.h"

namespace tavrin::generator {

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
  std::atomic<Clock::rep>* last_response = nullptr;  // the loop's

  // A byte of the answer arrived now.
  void note_answer_bytes() const {
    last_response->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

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
  // When a byte of a stream's response last arrived on this loop (Clock ticks); written by the
  // loop thread only.
  std::atomic<Clock::rep> last_response{0};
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

}  // namespace tavrin::generator
