/*
 * Reads one HTTP request at a time from a connection, routes it, and queues the answer for an
 * ordered, single-writer output path. Control runs from read_request through on_head and
 * on_request to route, whose handlers end in a whole reply, a stream, a silent hold or a close.
 * Output collects in pending_, and kick moves it to inflight_ when no write or split pause is
 * under way; on_written then calls kick again until nothing is left. The handlers share closed_,
 * which close sets first and later callbacks test before touching the connection. Asynchronous
 * callbacks hold a shared_ptr to the session, so it must be owned by one before reading starts.
 */
#include "session.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "jsonval/jsonval.h"
#include "server.h"

namespace tavrin::sim_engine {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// 256 << 20 is 268,435,456 bytes. A larger body ends the read with body_limit, which on_request
// answers with 413.
constexpr std::size_t kBodyLimit = 256u << 20;  // largest request body read

// Building the object through the JSON library escapes quotes and control characters in the
// message. The text "bad" gives {"error":{"message":"bad"}}.
std::string error_body(std::string_view message) {
  return jsonval::dump_compact({{"error", {{"message", std::string(message)}}}});
}

}  // namespace

Session::Session(Server& server)
    : server_(server), timer_(server.io()), split_timer_(server.io()) {}

std::string Session::response_head(int status, std::string_view content_type) const {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " ";
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  h.append(reason.data(), reason.size());
  h += "\r\nServer: tavrin-sim-engine\r\nContent-Type: ";
  h += content_type;
  h += "\r\n";
  // HTTP/1.1 connections persist by default, so only the closing case has to be announced.
  if (!keep_alive_) {
    h += "Connection: close\r\n";
  } else if (server_.config().close_after_stream_ms) {
    h += "Keep-Alive: timeout=5, max=100\r\n";  // what such servers announce all the same
  }
  return h;
}

// ---- Requests ---------------------------------------------------------------------------

void Session::read_request() {
  if (closed_) return;
  // A Beast parser handles a single message, so each request gets a new one.
  parser_.emplace();
  parser_->body_limit(kBodyLimit);
  auto read = [self = shared_from_this()] {
    self->note_request_bytes();
    self->read_head(*self->parser_, [self](const error_code& ec, std::size_t) { self->on_head(ec); });
  };
  // Bytes already buffered, such as a pipelined request, must be parsed at once: the socket may
  // never become readable again if the client is waiting for its answer.
  if (buffer_.size() > 0) return read();
  await_readable(std::move(read));
}

void Session::note_request_bytes() {
  // Must run before the read consumes the socket's bytes. With bytes in buffer_, the request began
  // earlier than the next unread byte, so that byte's time would be too late and on_request falls
  // back to the current time.
  if (!request_received_ && buffer_.size() == 0) request_received_ = receive_time();
}

// Clients that announce a large body wait for "100 Continue" before sending it.
void Session::on_head(const error_code& ec) {
  if (closed_) return;
  // Errors in the head and in the body are handled in one place, on_request.
  if (ec) return on_request(ec);
  const auto& req = parser_->get();
  auto expect = req[http::field::expect];
  if (boost::beast::iequals(expect, "100-continue")) queue("HTTP/1.1 100 Continue\r\n\r\n");
  // A request without a body is complete after its head, so there is nothing more to read.
  if (parser_->is_done()) return on_request(ec);
  read_http(*parser_, [self = shared_from_this()](const error_code& e, std::size_t) { self->on_request(e); });
}

void Session::on_request(const error_code& ec) {
  if (closed_) return;
  if (ec == http::error::end_of_stream) return close(CloseKind::Graceful);
  // The comparison is by category, so it matches every HTTP parser error, not just bad_target.
  // Socket errors belong to other categories and fall through to the abort below.
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    // A request that cannot be parsed gets an answer, then the connection ends.
    keep_alive_ = false;
    bool too_large = ec == http::error::body_limit || ec == http::error::header_limit;
    return reply_error(too_large ? 413 : 400, "malformed HTTP request: " + ec.message());
  }
  if (ec) return close(CloseKind::Abort);
  // The message is moved out before the parser is destroyed, and route gets a reference to this
  // local. Handlers that answer later must copy what they need from it.
  auto req = parser_->release();
  parser_.reset();
  arrival_ = request_received_.value_or(Clock::now());
  request_received_.reset();
  keep_alive_ = req.keep_alive();
  route(req);
}

void Session::route(const http::request<http::string_body>& req) {
  std::string_view target(req.target().data(), req.target().size());
  // Without a '?', find returns npos and substr keeps the whole target; "/metrics?x=1" becomes
  // "/metrics".
  target = target.substr(0, target.find('?'));
  if (!target.starts_with("/admin/")) {
    const auto agent = req[http::field::user_agent];
    server_.stats().on_user_agent(std::string(agent.data(), agent.size()));
  }
  // Checked before authorization, so a request with a wrong key can go unanswered too instead of
  // getting 401.
  if (server_.silent_on(target)) return hold_silent();
  bool post = req.method() == http::verb::post;
  bool get = req.method() == http::verb::get;
  struct Route {
    std::string_view path;
    bool is_post;
  };
  if (!authorized(req, target)) return reply_error(401, "invalid or missing API key");
  if (target == "/v1/completions" && post) return on_completion(Endpoint::Completions, req);
  if (target == "/v1/chat/completions" && post) return on_completion(Endpoint::Chat, req);
  if (target == "/v1/responses" && post) return on_completion(Endpoint::Responses, req);
  if (target == "/v1/messages" && post) return on_completion(Endpoint::Messages, req);
  if (target == "/metrics" && get) {
    return reply(200, "text/plain; version=0.0.4; charset=utf-8", server_.metrics_text());
  }
  if (target == "/v1/models" && get) return reply(200, "application/json", server_.models_json());
  if (target == "/health" && get) return reply(200, "text/plain", "");
  if (target == "/admin/faults" && post) return on_faults(req.body());
  if (target == "/admin/reset" && post) {
    server_.faults().clear();
    server_.stats().reset();
    return reply(200, "application/json", "{\"reset\":true}");
  }
  if (target == "/admin/stats" && get) {
    return reply(200, "application/json", jsonval::dump_compact(server_.stats().to_json()));
  }
  if (target == "/admin/requests" && get) {
    return reply(200, "application/json", jsonval::dump_compact(server_.stats().requests_json()));
  }
  static constexpr Route known[] = {{"/v1/completions", true}, {"/v1/chat/completions", true},
                                    {"/v1/responses", true},   {"/v1/messages", true},
                                    {"/metrics", false},       {"/v1/models", false},
                                    {"/health", false},        {"/admin/faults", true},
                                    {"/admin/reset", true},    {"/admin/stats", false},
                                    {"/admin/requests", false}};
  // Reached only when no path and method pair matched. A known path here means the wrong method:
  // GET /v1/completions gets 405, while an unknown path gets 404.
  for (const auto& r : known) {
    if (r.path == target) return reply_error(405, "method not allowed for " + std::string(target));
  }
  reply_error(404, "no such path: " + std::string(target));
}

void Session::hold_silent() {
  // The buffer is emptied and the prepared space is never committed, so what arrives is
  // overwritten by the next read and the buffer does not grow however much the client sends.
  buffer_.consume(buffer_.size());
  read_some(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->close(CloseKind::Graceful);
    self->hold_silent();
  });
}

bool Session::authorized(const http::request<http::string_body>& req,
                         std::string_view target) const {
  const std::string& key = server_.config().api_key;
  // An empty configured key turns the check off. With a key set, /health and the /admin/ paths
  // still answer without it.
  if (key.empty() || !(target.starts_with("/v1/") || target == "/metrics")) return true;
  const auto given = req[http::field::authorization];
  return std::string_view(given.data(), given.size()) == "Bearer " + key;
}

void Session::on_faults(const std::string& body) {
  // With exceptions turned off, invalid JSON yields a discarded value, tested below.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("faults") || !doc["faults"].is_array()) {
    return reply_error(400, "expected {\"faults\":[...]}");
  }
  std::vector<Fault> parsed;
  for (const auto& item : doc["faults"]) {
    std::string error;
    auto f = parse_fault(item, error);
    if (!f) return reply_error(400, error);
    parsed.push_back(std::move(*f));
  }
  // Faults are queued only after all of them have parsed, so one bad item leaves the queue
  // unchanged.
  for (auto& f : parsed) server_.faults().push(std::move(f));
  reply(200, "application/json", "{\"queued\":" + std::to_string(parsed.size()) + "}");
}

void Session::on_completion(Endpoint endpoint, const http::request<http::string_body>& req) {
  const std::string& body = req.body();
  server_.stats().on_request(arrival_);
  const bool keep_session = !server_.config().session_header.empty();
  // At most one of the two record calls runs per request: when bodies are recorded,
  // on_request_body below takes the place of this one.
  if (keep_session && !server_.config().record_bodies) server_.stats().on_request_record(endpoint_path(endpoint));
  if (server_.config().record_bodies) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value(field.value());
      auto& slot = headers[name];
      // A repeated header is joined with a comma, whatever its letter case: "X-A: 1" and "x-a: 2"
      // are kept as "x-a": "1, 2".
      slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
    }
    server_.stats().on_request_body(endpoint_path(endpoint), body, std::move(headers));
  }
  // The flag stays set for the connection's life, so several completions on it count as one open
  // connection; close undoes the count once.
  if (!std::exchange(carried_completion_, true)) server_.stats().on_completion_connection_open();
  // Taken before the body is parsed, so a request that is then rejected as malformed has used its
  // fault as well.
  Fault f = server_.faults().take();
  if (f.connection != ConnectionFault::None) {
    return close(f.connection == ConnectionFault::Reset ? CloseKind::Abort : CloseKind::Graceful);
  }
  if (f.status) return reply_fault_status(f);
  auto parsed = parse_completion(endpoint, body, server_.config().model_params.max_model_len);
  if (auto* rej = std::get_if<Rejection>(&parsed)) return reply_error(rej->status, rej->message);
  auto& r = std::get<CompletionRequest>(parsed);
  if (keep_session) record_request(r, req);
  // The fault's value overrides the configured one, even when it is 0, which lets images through
  // for this request.
  int reject = f.reject_images.value_or(server_.config().reject_images);
  if (endpoint != Endpoint::Completions && r.images > 0 && reject != 0) {
    return reply_error(reject, "image input is not supported by this model");
  }
  if (r.model.empty()) r.model = server_.config().model;
  server_.look_up_prefix(r);
  if (!r.stream) {
    if (endpoint == Endpoint::Messages) return reply_whole_message(r, f);
    return endpoint == Endpoint::Responses ? reply_whole_response(r, f) : reply_whole_completion(r, f);
  }
  start_stream(r, f);
}

void Session::record_request(const CompletionRequest& r, const http::request<http::string_body>& req) {
  auto& stats = server_.stats();
  // A missing header is recorded as null, which keeps it distinct from one sent with an empty
  // value.
  const auto field = req.find(server_.config().session_header);
  stats.note_request("session", field == req.end() ? nlohmann::json(nullptr)
                                                   : nlohmann::json(std::string(field->value())));
  stats.note_request("tool_call_ids", r.tool_call_ids);
  stats.note_request("tool_call", nullptr);
}

void Session::reply(int status, std::string_view content_type, std::string_view body) {
  std::string h = response_head(status, content_type);
  h += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // On an idle connection this starts a write of the head alone; the body then waits in pending_
  // for that write to finish.
  queue(h);
  queue(body);
  after_reply();
}

void Session::reply_fault_status(const Fault& f) {
  // The status and text are copied because the fault belongs to the caller and is gone when the
  // timer fires. An explicit body wins over body_bytes; a body_bytes of 3 gives "xxx", and neither
  // gives an empty body.
  auto answer = [self = shared_from_this(), status = *f.status,
                 text = f.body ? *f.body : std::string(f.body_bytes.value_or(0), 'x')] {
    bool json = !text.empty() && text.front() == '{';
    self->reply(status, json ? "application/json" : "text/plain; charset=utf-8", text);
  };
  auto delay = server_.config().delay(f.head_delay_ms);
  if (delay.count() <= 0) return answer();
  timer_.expires_after(delay);
  timer_.async_wait([this, answer](const error_code& ec) {
    // Both tests are needed: close cancels the timer, but a handler already due at that moment
    // still runs without an error.
    if (!ec && !closed_) answer();
  });
}

void Session::reply_error(int status, std::string_view message) {
  reply(status, "application/json", error_body(message));
}

void Session::after_reply() {
  // The next request may be read while this reply is still being written. Answers keep their order
  // because they are appended to pending_.
  if (keep_alive_) return read_request();
  close_after_write_ = CloseKind::Graceful;
  kick();
}

// ---- Output -------------------------------------------------------------------------------

void Session::flush_body() {
  // A chunk of size zero marks the end of a chunked body, so an empty one must not be framed here.
  if (body_.empty()) return;
  char hex[20];
  // Chunk sizes are hexadecimal: 26 bytes of body are framed as "1a", CRLF, the bytes, CRLF. The
  // 20 characters hold any 64-bit size, which needs at most 16 digits.
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, body_.size(), 16);
  pending_.append(hex, end);
  pending_ += "\r\n";
  pending_ += body_;
  pending_ += "\r\n";
  body_.clear();
  kick();
}

void Session::queue(std::string_view bytes) {
  pending_.append(bytes);
  kick();
}

void Session::kick() {
  // Allows one write at a time, because inflight_ must stay unchanged until its write completes.
  // Bytes queued meanwhile go out on the next kick.
  if (closed_ || writing_ || split_waiting_) return;
  if (pending_.empty()) {
    // The requested close happens only once the output has drained, so the last reply is handed
    // over first.
    if (close_after_write_ != CloseKind::None) close(close_after_write_);
    return;
  }
  issue_write();
}

void Session::issue_write() {
  // With split_bytes_ of 4, ten pending bytes leave as writes of 4, 4 and 2.
  if (split_bytes_ > 0 && pending_.size() > split_bytes_) {
    inflight_.assign(pending_, 0, split_bytes_);
    pending_.erase(0, split_bytes_);
  } else {
    inflight_.swap(pending_);
    pending_.clear();
  }
  stamp_writes();
  writing_ = true;
  write_all(asio::buffer(inflight_), [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->on_written(ec);
  });
}

// All events taken by one write share one timestamp. The first token event of a stream is measured
// from the request's arrival, later ones from the event before, so the second of two events in the
// same write records a gap of 0.
void Session::stamp_writes() {
  if (pending_events_.empty() && !head_queued_) return;
  auto now = Clock::now();
  if (head_queued_) {
    server_.stats().on_head_write(ms_between(arrival_, now));
    head_queued_ = false;
  }
  for (const TokenEvent& e : pending_events_) {
    server_.stats().on_token_write(e.tokens, !first_written_,
                                   ms_between(first_written_ ? last_write_ : arrival_, now));
    first_written_ = true;
    last_write_ = now;
    if (e.answer && !std::exchange(first_answer_written_, true)) {
      server_.stats().on_answer_write(ms_between(arrival_, now));
    }
  }
  pending_events_.clear();
}

void Session::on_written(const error_code& ec) {
  writing_ = false;
  if (closed_) return;
  if (ec) return close(CloseKind::Abort);
  if (split_bytes_ > 0 && !pending_.empty()) {
    auto d = server_.config().delay(split_delay_ms_);
    if (d.count() > 0) {
      // While this is set, kick does nothing, so newly queued bytes cannot cut the pause short.
      split_waiting_ = true;
      split_timer_.expires_after(d);
      split_timer_.async_wait([self = shared_from_this()](const error_code& e) {
        self->split_waiting_ = false;
        if (!e) self->kick();
      });
      return;
    }
  }
  // A stream paused for a slow client resumes once the backlog is at or below the limit. The tick
  // is posted, so it runs after this handler has issued the next write, and it checks that the
  // same stream is still current by then.
  if (resume_on_drain_ && pending_.size() <= kBacklogLimit && stream_) {
    resume_on_drain_ = false;
    asio::post(server_.io(), [self = shared_from_this(), s = stream_] {
      if (s->active && self->stream_ == s) self->fixed_tick();
    });
  }
  // Splitting stays on until the stream is gone and its last bytes are written; later replies on
  // the connection then go out whole.
  if (pending_.empty() && stream_ == nullptr) split_bytes_ = 0;
  kick();
}

void Session::close(CloseKind kind) {
  if (closed_) return;
  // Releasing the stream's keep pointer below could drop the last reference to the session, so
  // this one holds it until the function returns.
  auto self = shared_from_this();
  closed_ = true;
  if (carried_completion_) server_.stats().on_completion_connection_close();
  timer_.cancel();
  split_timer_.cancel();
  if (stream_) {
    // The batch model may still hold the stream, and alive() tells it through this flag that the
    // stream has ended. Resetting keep also breaks the ownership cycle between stream and session.
    stream_->active = false;
    stream_->keep.reset();
    stream_.reset();
    server_.stats().on_stream_close();
  }
  error_code ignored;
  auto& sock = socket();
  if (kind == CloseKind::Abort) {
    // Lingering with a zero timeout makes the close discard unsent data and send a TCP reset
    // instead of an orderly end.
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  sock.close(ignored);
}

}  // namespace tavrin::sim_engine
