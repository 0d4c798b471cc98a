// Streams on the loop's own connections: a request written on a pooled (or new) connection, its
// answer framed and read with one system call per readiness, each read stamped with the
// kernel's receive time where the socket gives it, and the outcome handed to its callback.
#include <sys/epoll.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "client/http_loop.h"
#include "client/transport_notes.h"

namespace tavrin::client {
using namespace stream;

namespace {

// How long an exchange whose reader has seen all it needs ("[DONE]", or a full error body) may
// go on draining after its sample was handed over. A body that ends in this window leaves its
// connection reusable; past it the connection is closed.
constexpr auto kDrainWindow = std::chrono::milliseconds(100);
// One read takes at most this much: far more than a loop turn's worth of one stream.
constexpr std::size_t kReadSize = 65536;

std::uint64_t curl_tag(int fd) { return (static_cast<std::uint64_t>(fd) << 1) | 1u; }

}  // namespace

Clock::time_point Exchange::deadline() const {
  if (drain_deadline) return *drain_deadline;
  Clock::time_point due = reader->deadline();
  if (conn && conn->state() == transport::Connection::State::Connecting && conn->timer()) {
    due = std::min(due, *conn->timer());
  }
  return due;
}

Status HttpClient::Loop::init_streams() {
  share = curl_share_init();
  if (!share) return BenchError::engine("HTTP client init: curl_share_init failed");
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  fixed_headers = "content-type: application/json\r\n";
  for (const std::string& line : identity_headers()) fixed_headers.append(line).append("\r\n");
  pool = std::make_unique<transport::Pool>(*this);
  read_buffer.resize(kReadSize);
  return ok_status();
}

void HttpClient::Loop::watch(int fd, std::uint32_t epoll_events, transport::Connection& c) {
  epoll_event ev{};
  ev.events = epoll_events;
  if (c.state() == transport::Connection::State::Connecting) {
    connecting_fds[fd] = &c;
    ev.data.u64 = curl_tag(fd);
  } else {
    connecting_fds.erase(fd);
    ev.data.ptr = &c;
    if (ring && !c.tls()) {
      // The ring reads the socket; epoll only says when a waiting send may go on.
      if (ring_fds.try_emplace(fd, c.order()).second) {
        ring_conns[c.order()] = &c;
        ring->read(fd, c.order());
      }
      ev.events &= EPOLLOUT;
      if (ev.events == 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        return;
      }
    }
  }
  if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
}

void HttpClient::Loop::unwatch(int fd) {
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  connecting_fds.erase(fd);
  if (const auto it = ring_fds.find(fd); it != ring_fds.end()) {
    if (ring) ring->forget(it->second);
    ring_conns.erase(it->second);
    ring_fds.erase(it);
  }
}

void HttpClient::Loop::start_exchange(Submission& s) {
  std::unique_ptr<Exchange> owned;
  if (!free_exchanges.empty()) {
    owned = std::move(free_exchanges.back());
    free_exchanges.pop_back();
  } else {
    owned = std::make_unique<Exchange>();
  }
  Exchange* x = owned.release();
  x->url = s.url;
  x->body = s.body;
  x->on_stream = std::move(s.on_stream);
  x->sent = 0;
  x->sending = x->ending = x->delivered = x->resent = x->ready_queued = false;
  x->all_kernel = true;
  x->conn = nullptr;
  x->drain_deadline.reset();
  x->framer.reset();
  ++x->generation;
  x->live_index = live_exchanges.size();
  live_exchanges.push_back(x);
  x->reader.emplace(parser, Clock::now(), s.options.idle_timeout, s.options.first_token_cap,
                    s.options.expected_tokens);
  if (s.options.answer_limit) x->reader->limit_head_wait(*s.options.answer_limit);
  if (s.options.keep_text) x->reader->keep_text();

  auto [it, fresh] = endpoints.try_emplace(*s.url);
  int code = 0;
  std::string error;
  if (fresh) it->second = transport::parse_endpoint(*s.url, code, error);
  if (!it->second) {
    if (error.empty()) transport::parse_endpoint(*s.url, code, error);
    notes->failure(code, error);
    queue_exchange_ending(x, StreamEnd::TransportError);
    return;
  }
  const transport::Endpoint& e = *it->second;
  x->origin = e.origin;
  x->head.clear();
  x->head.append("POST ").append(e.target).append(" HTTP/1.1\r\nHost: ").append(e.host);
  x->head.append("\r\n").append(fixed_headers).append(s.options.extra_headers);
  x->head.append("Content-Length: ");
  x->head.append(std::to_string(s.body->size())).append("\r\n\r\n");
  connect_exchange(x, false);
}

// Puts the exchange on an idle connection to its origin, or on a new one (always, when `fresh`).
void HttpClient::Loop::connect_exchange(Exchange* x, bool fresh) {
  if (!fresh) x->conn = pool->take_idle(x->origin);
  if (x->conn) {
    x->conn->user = x;
    send_request(x);
    return;
  }
  transport::Connection& c = pool->open(x->origin);
  c.user = x;
  x->conn = &c;
  transport::ConnectSettings settings{ca_bundle, share};
  on_progress(x, c.begin(*x->url, settings));
}

void HttpClient::Loop::on_progress(Exchange* x, transport::Connection::State state) {
  using State = transport::Connection::State;
  if (state == State::Open) {
    send_request(x);
  } else if (state == State::Failed) {
    notes->failure(x->conn->failure_code(), x->conn->failure_text());
    pool->destroy(*x->conn);
    x->conn = nullptr;
    queue_exchange_ending(x, StreamEnd::TransportError);
  } else {
    arm(x);
  }
}

void HttpClient::Loop::send_request(Exchange* x) {
  const std::size_t total = x->head.size() + x->body->size();
  while (x->sent < total) {
    iovec pieces[2];
    int count = 0;
    if (x->sent < x->head.size()) {
      pieces[count++] = {x->head.data() + x->sent, x->head.size() - x->sent};
      pieces[count++] = {const_cast<char*>(x->body->data()), x->body->size()};
    } else {
      const std::size_t at = x->sent - x->head.size();
      pieces[count++] = {const_cast<char*>(x->body->data()) + at, x->body->size() - at};
    }
    const transport::Received r = x->conn->send(pieces, count);
    if (r.bytes < 0 && r.error == EAGAIN) {
      if (!x->sending) x->conn->watch_input(true);
      x->sending = true;
      return;
    }
    if (r.bytes < 0) {
      // An engine that answered before it closed: its answer, if it is in, says more.
      transport::Connection* c = x->conn;
      if (!ring || c->tls() || !ring_fds.contains(c->fd())) read_response(x);
      if (x->conn != c || x->ending) return;
      connection_broke(x, CURLE_SEND_ERROR, std::string("Send failure: ") + std::strerror(r.error));
      return;
    }
    x->sent += static_cast<std::size_t>(r.bytes);
  }
  x->sent_at = Clock::now();
  if (x->sending) x->conn->watch_input(false);
  x->sending = false;
  arm(x);
}

void HttpClient::Loop::on_connection_event(transport::Connection* c, std::uint32_t events) {
  auto* x = static_cast<Exchange*>(c->user);
  const bool ring_reads = ring && ring_fds.contains(c->fd());
  if (!x) {
    if (!ring_reads) on_idle_event(c);
    return;
  }
  // The answer is read even while the request is still going out: an engine may answer early
  // (413 to a body too large) and close, and its answer is what the request got.
  if (!ring_reads && x->conn == c && (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) {
    read_response(x);
  }
  if ((events & EPOLLOUT) && x->sending && x->conn == c) send_request(x);
}

// An idle connection has something to say: the engine closed it, or sent what nobody asked
// for. Either way it is not reused.
void HttpClient::Loop::on_idle_event(transport::Connection* c) {
  const transport::Received r = c->receive(read_buffer.data(), read_buffer.size());
  if (r.bytes < 0 && r.error == EAGAIN) return;
  pool->destroy(*c);
}

void HttpClient::Loop::read_response(Exchange* x) {
  transport::Connection* c = x->conn;
  for (;;) {
    const transport::Received r = c->receive(read_buffer.data(), read_buffer.size());
    if (r.bytes < 0 && r.error == EAGAIN) return;
    const std::size_t size = r.bytes > 0 ? static_cast<std::size_t>(r.bytes) : 0;
    if (!take_read(x, r, std::string_view(read_buffer.data(), size), Clock::now())) return;
    if (!c->tls()) return;  // one read per readiness; the socket says when there is more
  }
}

bool HttpClient::Loop::take_read(Exchange* x, const transport::Received& r, std::string_view data,
                                 Clock::time_point read_at) {
  if (r.bytes < 0) {
    connection_broke(x, CURLE_RECV_ERROR, std::string("Recv failure: ") + std::strerror(r.error));
    return false;
  }
  if (r.bytes == 0) {
    if (x->framer.end_of_input(*x) == transport::ResponseFramer::State::Done) {
      response_done(x);
    } else if (!x->framer.started()) {
      connection_broke(x, CURLE_GOT_NOTHING, "Empty reply from server");
    } else {
      connection_broke(x, CURLE_PARTIAL_FILE,
                       "transfer closed with outstanding read data remaining");
    }
    return false;
  }
  if (r.stamp) {
    x->arrived = clock_map.to_steady(*r.stamp, read_at, x->sent_at);
  } else {
    x->arrived = read_at;
    x->all_kernel = false;
  }
  const std::uint64_t events = x->reader ? x->reader->output_events() : 0;
  const auto state = x->framer.feed(data, *x);
  // Progress is output, not bytes: comments and keep-alives keep no wait open.
  if (x->reader && x->reader->output_events() != events) {
    last_response.store(read_at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  if (!x->delivered && !x->reader->wants_more() && !x->ready_queued) {
    // The sample is complete: it is handed over in this turn of the loop, whether or not the
    // body has ended by then.
    x->ready_queued = true;
    x->drain_deadline = read_at + kDrainWindow;
    ready_exchanges.push_back(x);
  }
  if (state == transport::ResponseFramer::State::Done) {
    response_done(x);
    return false;
  }
  if (state == transport::ResponseFramer::State::Failed) {
    connection_broke(x, CURLE_WEIRD_SERVER_REPLY, "Weird server reply");
    return false;
  }
  return true;
}

void HttpClient::Loop::response_done(Exchange* x) {
  transport::Connection* c = x->conn;
  x->conn = nullptr;
  ++c->served;
  // An answer that ended before its request was all sent leaves the connection mid-request,
  // and one the ring no longer reads would never be heard again.
  const bool still_read = !ring || c->tls() || ring_fds.contains(c->fd());
  if (x->framer.keep_alive() && !x->framer.surplus() && !x->sending && still_read) {
    pool->put_idle(*c);
  } else {
    pool->destroy(*c);
  }
  queue_exchange_ending(x, StreamEnd::BodyEnded);
}

// The connection failed under the exchange. A request whose answer had not begun on a reused
// connection (the engine closed it as the request went out) is sent once more, on a new
// connection; its clock keeps its start. Anything else ends the exchange.
void HttpClient::Loop::connection_broke(Exchange* x, int code, const std::string& text) {
  transport::Connection* c = x->conn;
  x->conn = nullptr;
  const bool reused = c->served > 0;
  pool->destroy(*c);
  if (reused && !x->resent && !x->framer.started() && !x->delivered) {
    x->resent = true;
    x->sent = 0;
    x->sending = false;
    x->framer.reset();
    connect_exchange(x, true);
    return;
  }
  if (!x->delivered) notes->failure(code, text);
  queue_exchange_ending(x, StreamEnd::TransportError);
}

void HttpClient::Loop::arm(Exchange* x) {
  if (x->ending) return;
  exchange_deadlines.push({x->deadline(), x, ++x->generation});
}

void HttpClient::Loop::fire_exchange_deadlines() {
  const Clock::time_point now = Clock::now();
  while (!exchange_deadlines.empty() && exchange_deadlines.top().at <= now) {
    const ExchangeDeadline entry = exchange_deadlines.top();
    exchange_deadlines.pop();
    Exchange* x = entry.exchange;
    if (x->generation != entry.generation || x->ending) continue;
    transport::Connection* c = x->conn;
    if (!x->drain_deadline && c && c->state() == transport::Connection::State::Connecting &&
        c->timer() && *c->timer() <= now) {
      on_progress(x, c->on_timer());
      if (x->ending || x->conn != c || c->state() != transport::Connection::State::Connecting) {
        continue;
      }
    }
    if (x->deadline() > now) {
      arm(x);
      continue;
    }
    queue_exchange_ending(x, StreamEnd::TimedOut);
  }
}

void HttpClient::Loop::queue_exchange_ending(Exchange* x, StreamEnd end) {
  if (x->ending) return;
  x->ending = true;
  exchange_endings.emplace_back(x, end);
}

// The stream's sample, the engine's text in it cleared of the key.
RequestSample HttpClient::Loop::take_exchange_sample(Exchange* x, StreamEnd end) {
  // A reader that stopped on its own has seen everything; how the body then ended is moot.
  const std::uint32_t asked = x->reader->expected_tokens();
  const bool runaway = x->reader->ignored_max_tokens();
  RequestSample sample = x->reader->finish(x->drain_deadline ? StreamEnd::BodyEnded : end);
  x->reader.reset();
  if (runaway) notes->ignored_max_tokens(asked);
  // An answer, even an error, is the engine answering.
  if (sample.http_status) {
    last_response.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  if (sample.error_body) notes->redact_error_body(*sample.error_body);
  if (sample.http_status) {
    notes->error_answer(*sample.http_status, sample.error_body.value_or(""),
                        x->url ? std::string_view(*x->url) : std::string_view());
  }
  if (sample.failure_reason == RequestFailureReason::EngineError) {
    notes->engine_error(sample.error_body.value_or(""));
  }
  if (x->all_kernel && x->framer.started()) sample.stamp = StampSource::Kernel;
  return sample;
}

// Hands an exchange's outcome to its callback (unless its sample went already) and returns it
// to the free list; a connection still under it is closed.
void HttpClient::Loop::end_exchange(Exchange* x, StreamEnd end) {
  if (x->conn) {
    pool->destroy(*x->conn);
    x->conn = nullptr;
  }
  if (x->delivered) {
    release_exchange(x);
    return;
  }
  RequestSample sample = take_exchange_sample(x, end);
  auto done = std::move(x->on_stream);
  release_exchange(x);
  load.fetch_sub(1, std::memory_order_relaxed);
  done(std::move(sample));
}

void HttpClient::Loop::release_exchange(Exchange* x) {
  ++x->generation;
  live_exchanges[x->live_index] = live_exchanges.back();
  live_exchanges[x->live_index]->live_index = x->live_index;
  live_exchanges.pop_back();
  x->on_stream = nullptr;
  free_exchanges.emplace_back(x);
}

void HttpClient::Loop::deliver_exchange_endings() {
  // Complete samples first, then the exchanges that ended: one both complete and ended in this
  // turn ends as a whole, so its connection is back in the pool before its callback starts
  // the next request.
  for (Exchange* x : ready_exchanges) {
    if (x->ending || x->delivered) continue;
    x->delivered = true;
    RequestSample sample = take_exchange_sample(x, StreamEnd::BodyEnded);
    auto done = std::move(x->on_stream);
    load.fetch_sub(1, std::memory_order_relaxed);
    arm(x);  // the drain window
    done(std::move(sample));
  }
  ready_exchanges.clear();
  // Callbacks may start requests (which only queue) but never end one, so the list is stable.
  for (const auto& [x, end] : exchange_endings) end_exchange(x, end);
  exchange_endings.clear();
}

// A point starts from a pool no larger than it needs: the connections it can use stay open, so
// its first requests pay no connection setup, and the rest are closed. Given a URL, connections
// to it are opened up to that size, so that no request of the point has a connection set up
// inside its latency. The clocks are mapped afresh for the point.
void HttpClient::Loop::trim_streams(const Submission& s) {
  // Exchanges still draining after their sample was handed over are moot now, and so are
  // connections of an earlier warming that never opened.
  for (Exchange* x : live_exchanges) {
    if (x->delivered) queue_exchange_ending(x, StreamEnd::TimedOut);
  }
  deliver_exchange_endings();
  for (transport::Connection* c : warming) pool->destroy(*c);
  warming.clear();
  warming_count.store(0);
  clock_map.calibrate();
  if (!live_exchanges.empty()) return;
  pool->close_surplus(s.keep_idle);
  if (!s.warm_url.empty()) warm_connections(s.warm, s.warm_url);
}

void HttpClient::Loop::warm_connections(std::size_t target, const std::string& url) {
  auto [it, fresh] = endpoints.try_emplace(url);
  int code = 0;
  std::string error;
  if (fresh) it->second = transport::parse_endpoint(url, code, error);
  if (!it->second) return;  // the point's requests will say why
  const transport::ConnectSettings settings{ca_bundle, share};
  for (std::size_t n = pool->idle_count(); n < target; ++n) {
    transport::Connection& c = pool->open(it->second->origin);
    c.user = nullptr;
    warming.push_back(&c);
    warming_count.store(warming.size());
    on_warm_progress(&c, c.begin(url, settings));
  }
}

void HttpClient::Loop::on_warm_progress(transport::Connection* c,
                                        transport::Connection::State state) {
  using State = transport::Connection::State;
  if (state == State::Connecting) return;
  std::erase(warming, c);
  warming_count.store(warming.size());
  if (state == State::Open) {
    pool->put_idle(*c);
  } else {
    pool->destroy(*c);  // the point's own requests will meet and report the failure
  }
}

}  // namespace tavrin::client
