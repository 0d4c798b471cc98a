// One client connection: reads requests, answers them, and drives at most one stream at a
// time. The transport (plain TCP or TLS) sits behind a few virtual primitives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "events.h"
#include "fault.h"
#include "load_model.h"
#include "messages_events.h"
#include "request.h"
#include "responses_events.h"
#include "stats.h"

namespace tavrin::sim_engine {

class Server;
class Session;

using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// What ends a stream early: after `at` tokens it stalls, drops the connection, ends cleanly,
// or (/v1/responses, /v1/messages) ends with a typed error event.
enum class Cutoff : std::uint8_t { None, Stall, Drop, End, Fail };

// What a reply holds: its tokens, how many of the first are reasoning, and whether the rest
// is a tool call rather than text.
struct ReplyPlan {
  std::uint32_t tokens = 0;
  std::uint32_t reasoning = 0;
  bool report_reasoning = false;  // the usage states the reasoning tokens (some were asked for)
  bool tool_call = false;
  bool tool_header = false;       // chat, messages: the call opens with one token, its name

  // The part token `index` belongs to.
  Part part_at(std::uint64_t index) const {
    if (index < reasoning) return Part::Reasoning;
    if (!tool_call) return Part::Answer;
    return tool_header && index == reasoning ? Part::ToolCall : Part::ToolArguments;
  }
  // Whether a token event must end after `produced` tokens, where the part changes.
  bool boundary_after(std::uint64_t produced) const {
    return produced == reasoning || (tool_header && produced == std::uint64_t{reasoning} + 1);
  }
};

// Reasoning and tool calls apply to chat, responses and messages requests only. A tool call
// comes from --tool-calls or the fault's "tool_call", else from the request's own tools (see
// Config::tool_rounds).
ReplyPlan plan_reply(const CompletionRequest& r, const Fault& f, const Config& config);

// The state of one streamed completion. The batch model holds it as a Sequence; the
// session holds it while it is current. `active` turns false when the stream ends for any
// reason, after which nothing touches `session`.
struct StreamCtx : Sequence, std::enable_shared_from_this<StreamCtx> {
  StreamCtx(Session* owner, const CompletionRequest& r, const Fault& f, const EventStyle& style)
      : session(owner), request(r), fault(f), writer(style) {}

  std::uint32_t prompt_tokens() const override { return request.prompt_tokens; }
  std::uint32_t reserved_tokens() const override;
  bool alive() const override { return active; }
  bool advance() override;

  Session* session;
  std::shared_ptr<Session> keep;  // holds the session while the stream is active
  bool active = true;
  bool halted = false;            // stalled: emits nothing more
  CompletionRequest request;
  Fault fault;
  EventWriter writer;
  std::optional<ResponsesWriter> responses;  // set on /v1/responses, whose events it writes
  std::optional<MessagesWriter> messages;    // set on /v1/messages, whose events it writes
  ReplyPlan plan;
  std::uint32_t target = 0;       // tokens to emit
  std::uint32_t produced = 0;
  std::uint32_t unsent = 0;       // produced but not yet in an event
  std::uint32_t held_events = 0;  // content events framed but held for a write of several
  std::uint32_t tokens_per_event = 1;
  FinishMode finish_mode = FinishMode::LastToken;
  std::string finish;             // JSON text of the finish reason; empty: none is sent
  bool send_usage = false;
  std::uint32_t usage_tokens = 0;
  Cutoff cutoff = Cutoff::None;
  std::uint32_t cutoff_at = 0;
  std::string oversize_prefix;    // an unterminated oversize line glued to the first token
  std::string scratch;            // text of a multi-token event
  Clock::time_point next_tick{};  // fixed spacing: when the next token is due
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Server& server);
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Begins serving (after the TLS handshake, if any).
  virtual void start() = 0;

  // Emits the stream's next token (called per model step or fixed tick). False: it is done.
  // While more than kBacklogLimit bytes wait for a slow client, the token is skipped.
  bool produce(StreamCtx& s);

  static constexpr std::size_t kBacklogLimit = 256 * 1024;

 protected:
  // Reads the request head only / the rest of the request into `parser`, from buffer_ first.
  virtual void read_head(RequestParser& parser, IoHandler handler) = 0;
  virtual void read_http(RequestParser& parser, IoHandler handler) = 0;
  virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_all(boost::asio::const_buffer buffer, IoHandler handler) = 0;
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // Calls `then` once the socket has bytes to read (at once where that cannot be told).
  virtual void await_readable(std::function<void()> then) { then(); }
  // When the kernel received the next unread byte, if it can tell.
  virtual std::optional<Clock::time_point> receive_time() { return std::nullopt; }

  void read_request();
  boost::beast::flat_buffer buffer_;

 private:
  enum class CloseKind : std::uint8_t { None, Graceful, Abort };

  void on_head(const boost::system::error_code& ec);
  void on_request(const boost::system::error_code& ec);
  void route(const boost::beast::http::request<boost::beast::http::string_body>& req);
  // False when the engine requires a key for `target` and the request lacks it.
  bool authorized(const boost::beast::http::request<boost::beast::http::string_body>& req,
                  std::string_view target) const;
  void on_completion(Endpoint endpoint,
                     const boost::beast::http::request<boost::beast::http::string_body>& req);
  void on_faults(const std::string& body);
  // Reads and discards whatever the client sends, answering nothing, until it leaves.
  void hold_silent();
  // Status line and common headers, up to but excluding the blank line.
  std::string response_head(int status, std::string_view content_type) const;
  void reply(int status, std::string_view content_type, std::string_view body);
  void reply_error(int status, std::string_view message);
  // A fault's plain status answer, after its head delay.
  void reply_fault_status(const Fault& f);
  void reply_whole_completion(const CompletionRequest& r, const Fault& f);
  void reply_whole_response(const CompletionRequest& r, const Fault& f);
  void reply_whole_message(const CompletionRequest& r, const Fault& f);
  void after_reply();

  // Streaming.
  void start_stream(const CompletionRequest& r, const Fault& f);
  void write_head();
  void begin_tokens();
  void fixed_tick();
  void emit_event(StreamCtx& s, bool last);
  void finish_stream(StreamCtx& s);
  // The terminal event of a /v1/responses stream, as its finish reason says.
  void finish_responses(StreamCtx& s);
  // The end of a /v1/messages stream: message_delta with the stop reason, message_stop.
  void finish_messages(StreamCtx& s);
  // Keeps what the records of --session-header hold about a completion request.
  void record_request(const CompletionRequest& r,
                      const boost::beast::http::request<boost::beast::http::string_body>& req);
  // Ends the body, after --hold-after-done-ms.
  void end_after_hold();
  void apply_cutoff(StreamCtx& s);
  void end_stream(bool body_complete);
  void after_delay(double ms, void (Session::*next)());
  // Ends the connection `ms` wall-clock milliseconds after the last byte queued so far.
  void close_after(double ms);
  void watch_peer();
  void watch_read();

  // Output.
  void flush_body();
  void queue(std::string_view bytes);
  void kick();
  void issue_write();
  void on_written(const boost::system::error_code& ec);
  // Records the head and token events of the write being issued in the statistics.
  void stamp_writes();
  void close(CloseKind kind);

  Server& server_;
  std::optional<RequestParser> parser_;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool watching_ = false;
  bool read_after_watch_ = false;
  bool carried_completion_ = false;  // counted among the open completion connections

  // Notes when the first bytes of the next request reached the socket, if not noted yet.
  void note_request_bytes();

  std::shared_ptr<StreamCtx> stream_;
  // A request's latencies count from when its first bytes reached the socket: the time it
  // waits there for this busy loop is part of what the engine did.
  std::optional<Clock::time_point> request_received_;
  Clock::time_point arrival_{};
  bool head_queued_ = false;     // the stream's head waits for its write
  bool first_written_ = false;
  bool first_answer_written_ = false;
  Clock::time_point last_write_{};
  bool resume_on_drain_ = false;

  std::string body_;       // event text not yet framed as a chunk
  std::string pending_;    // bytes not yet handed to the socket
  std::string inflight_;   // bytes of the write in progress
  struct TokenEvent {
    std::uint32_t tokens;
    bool answer;  // answer text or tool call, not reasoning
  };
  std::vector<TokenEvent> pending_events_;  // each token event in pending_
  bool writing_ = false;
  std::size_t split_bytes_ = 0;
  double split_delay_ms_ = 0;
  bool split_waiting_ = false;
  CloseKind close_after_write_ = CloseKind::None;

  boost::asio::steady_timer timer_;
  boost::asio::steady_timer split_timer_;
};

// Creates a session over an accepted socket; `tls` null means plain HTTP.
std::shared_ptr<Session> make_session(Server& server, boost::asio::ip::tcp::socket socket,
                                      boost::asio::ssl::context* tls);

}  // namespace tavrin::sim_engine
