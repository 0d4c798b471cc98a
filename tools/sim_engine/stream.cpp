// The streaming half of Session: from a parsed completion request to the end of its stream.
#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>

#include "server.h"
#include "session.h"

namespace tavrin::sim_engine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kBurst = 64;  // tokens per tick with zero spacing

// The id of a reply's tool call: "toolu_<n>" on the Messages API, else "call_<n>".
std::string call_id(Endpoint endpoint, std::uint64_t number) {
  return (endpoint == Endpoint::Messages ? "toolu_" : "call_") + std::to_string(number);
}

}  // namespace

// Takes the larger of limit and target because a fault can plan more tokens than the request
// allows: prompt 100, max_tokens 50 and target 80 reserve 180.
std::uint32_t StreamCtx::reserved_tokens() const {
  return request.prompt_tokens + std::max(request.max_tokens, target);
}

// Tests active first: end_stream clears it and drops the stream's hold on the session, so the
// session pointer is followed only while the stream runs. False tells the caller to stop.
bool StreamCtx::advance() { return active && session->produce(*this); }

// Lays out a reply as reasoning tokens first, then the answer or a tool call in what is left.
// Fault settings override the configuration, and the streamed and whole replies share this plan.
ReplyPlan plan_reply(const CompletionRequest& r, const Fault& f, const Config& config) {
  ReplyPlan p;
  p.tokens = f.tokens.value_or(planned_tokens(r));
  if (r.endpoint == Endpoint::Completions) return p;
  const std::uint32_t asked = f.reasoning_tokens.value_or(config.reasoning_tokens);
  // Reasoning cannot exceed the reply: 50 asked of a 20-token reply gives 20, which leaves no
  // token for a tool call.
  p.reasoning = std::min(asked, p.tokens);
  p.report_reasoning = asked > 0;
  // A required tool choice ignores the round limit. Otherwise, with config.tool_rounds at 2, a
  // request that already shows 2 rounds gets a plain answer.
  const bool offered = r.tools && r.tool_choice != ToolChoice::None &&
                       (r.tool_choice == ToolChoice::Required || r.tool_rounds < config.tool_rounds);
  p.tool_call = f.tool_call.value_or(config.tool_calls || offered) && p.tokens > p.reasoning;
  // Responses is left out, so start_stream gives its tool calls the finish reason "stop" or
  // "length", which finish_responses maps to the terminal event.
  p.tool_header = p.tool_call && (r.endpoint == Endpoint::Chat || r.endpoint == Endpoint::Messages);
  return p;
}

// Settles everything about the stream before the first byte goes out: style, plan, finish reason,
// usage and cutoff. The rest then runs as a chain of write_head, begin_tokens and the token steps,
// each reading these settings from the StreamCtx.
void Session::start_stream(const CompletionRequest& r, const Fault& f) {
  const Config& cfg = server_.config();
  const std::uint64_t number = server_.next_stream_id();
  const char* prefix = r.endpoint == Endpoint::Chat        ? "chatcmpl-"
                       : r.endpoint == Endpoint::Responses ? "resp_"
                       : r.endpoint == Endpoint::Messages  ? "msg_"
                                                           : "cmpl-";
  EventStyle style{r.endpoint,
                   prefix + std::to_string(number),
                   r.model,
                   std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count(),
                   f.crlf,
                   f.noise,
                   f.reasoning_field.value_or(cfg.reasoning_field),
                   call_id(r.endpoint, number),
                   r.tool_name.empty() ? std::string(kToolName) : r.tool_name};
  auto s = std::make_shared<StreamCtx>(this, r, f, style);
  // Session and stream now own each other, which keeps both alive between callbacks; end_stream
  // must break this cycle or neither is freed.
  s->keep = shared_from_this();
  // Later steps choose the event format by testing which of these two writers is set; with
  // neither, the plain writer serves Chat and Completions.
  if (r.endpoint == Endpoint::Responses) s->responses.emplace(style, number);
  if (r.endpoint == Endpoint::Messages) s->messages.emplace(style, number);
  s->plan = plan_reply(r, f, cfg);
  server_.stats().on_reply_tool_call(s->plan.tool_call ? style.call_id : std::string());
  s->target = s->plan.tokens;
  s->tokens_per_event = f.tokens_per_event.value_or(cfg.tokens_per_event);
  s->finish_mode = f.finish_mode.value_or(cfg.finish_mode);
  // A fault that sets the reason to nothing leaves finish empty, which the finish functions take
  // as "send none". Without a fault, max_tokens 16 gives "length" for a target of 16 and "stop"
  // for 10.
  if (f.finish_reason_set) s->finish = f.finish_reason ? finish_json(*f.finish_reason) : "";
  else if (s->plan.tool_header) s->finish = finish_json("tool_calls");
  else s->finish = finish_json(s->target >= r.max_tokens ? "length" : "stop");
  s->send_usage = (r.include_usage || s->responses || s->messages) && !f.no_usage;
  s->usage_tokens = f.usage_tokens.value_or(s->target);
  // The earliest cutoff wins, and on a tie the one registered first: a stall and a drop both at 5
  // give a stall.
  auto set_cutoff = [&](const std::optional<std::uint32_t>& at, Cutoff kind) {
    if (at && (s->cutoff == Cutoff::None || *at < s->cutoff_at)) s->cutoff = kind, s->cutoff_at = *at;
  };
  set_cutoff(f.stall_after_tokens, Cutoff::Stall);
  set_cutoff(f.drop_after_tokens, Cutoff::Drop);
  set_cutoff(f.end_after_tokens, Cutoff::End);
  if ((s->responses || s->messages) && f.responses_error != ResponsesError::None) {
    // Capped at the target so that the count is reached: with 10 tokens planned and the error set
    // at 50, the stream fails after token 10.
    set_cutoff(std::min(f.error_after_tokens, s->target), Cutoff::Fail);  // fails rather than ends
  }

  // Must be set before after_delay, which may call write_head at once, and that dereferences
  // stream_.
  stream_ = std::move(s);
  first_written_ = false;
  first_answer_written_ = false;
  server_.stats().on_stream_open();
  watch_peer();
  after_delay(f.head_delay_ms, &Session::write_head);
}

// Runs the next step after the delay, or directly on this call stack when the delay is not
// positive. A caller should therefore do nothing after it that relies on the stream, which may
// already have ended.
void Session::after_delay(double ms, void (Session::*next)()) {
  auto d = server_.config().delay(ms);
  if (d.count() <= 0) return (this->*next)();
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), next](const error_code& ec) {
    // The session may have closed or its stream ended during the wait, and each step dereferences
    // stream_.
    if (!ec && !self->closed_ && self->stream_) ((*self).*next)();
  });
}

void Session::write_head() {
  StreamCtx& s = *stream_;
  std::string h = response_head(200, "text/event-stream");
  h += "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
  head_queued_ = true;
  queue(h);
  split_bytes_ = s.fault.split_bytes;
  split_delay_ms_ = s.fault.split_delay_ms;
  // Chat opens with a role event and the typed APIs with their start events; Completions has no
  // opening event, so its client sees only the head until the first token.
  if (s.request.endpoint == Endpoint::Chat) {
    s.writer.role(body_);
    server_.stats().on_event();
    flush_body();
  } else if (s.responses) {
    server_.stats().on_event(s.responses->start(body_));
    flush_body();
  } else if (s.messages) {
    server_.stats().on_event(s.messages->start(body_, s.request.prompt_tokens));
    flush_body();
  }
  after_delay(s.fault.first_token_delay_ms, &Session::begin_tokens);
}

void Session::begin_tokens() {
  StreamCtx& s = *stream_;
  const Fault& f = s.fault;
  if (f.oversize_line_bytes) {
    std::string line = "data: ";
    // The size counts the "data: " prefix but not the line end: 100 gives 94 filler characters,
    // and anything below 6 leaves just the prefix.
    line.resize(std::max<std::size_t>(*f.oversize_line_bytes, line.size()), 'x');
    if (f.oversize_unterminated) {
      // Held back until emit_event puts it directly before the first token event, so that the two
      // run together on one line.
      s.oversize_prefix = std::move(line);
    } else {
      body_ += line;
      body_ += s.writer.eol();
    }
  }
  const bool typed = s.responses || s.messages;
  if (f.invalid_utf8 && !typed) {
    // 0xff and 0xfe never occur in UTF-8, and 0xc3 needs a continuation byte, which "(" is not.
    std::string bad = "\xff\xfe\xc3(";
    s.writer.content(body_, bad);
  }
  if (f.empty_text_with_delta && !typed) {
    s.writer.data_line(body_,
                       "{\"id\":\"x\",\"object\":\"text_completion\",\"choices\":[{\"index\":0,\"text\":\"\","
                       "\"delta\":{\"content\":\"x\"},\"finish_reason\":null}]}");
  }
  // Zero has to be handled here, for this and for the target below: produce compares after
  // counting a token, so a count of 0 would never match and the stream would not end.
  if (s.cutoff != Cutoff::None && s.cutoff_at == 0) {
    flush_body();
    return apply_cutoff(s);
  }
  if (s.target == 0) {
    return finish_stream(s);
  }
  flush_body();
  // A fixed delay is paced by this session's own timer; without one the stream is handed to the
  // server.
  if (f.token_delay_ms) {
    s.next_tick = Clock::now();
    return fixed_tick();
  }
  server_.submit(stream_);
}

void Session::fixed_tick() {
  // Own reference: produce may end the stream and reset stream_, yet s->active is still read
  // afterwards.
  std::shared_ptr<StreamCtx> s = stream_;
  auto gap = server_.config().delay(*s->fault.token_delay_ms);
  if (gap.count() <= 0) {
    for (std::uint32_t i = 0; i < kBurst && s->active; ++i) {
      if (pending_.size() > kBacklogLimit) {
        // Returns without scheduling another tick; the flag records that the stream waits for the
        // backlog to drain.
        resume_on_drain_ = true;
        return;
      }
      if (!produce(*s)) return;
    }
    // Yields to the event loop after each burst so that other handlers get a turn. The comparison
    // with stream_ rejects a tick left over from a stream that has since ended.
    asio::post(server_.io(), [self = shared_from_this(), s] {
      if (s->active && self->stream_ == s) self->fixed_tick();
    });
    return;
  }
  if (!produce(*s)) return;
  // Counted from the previous due time and not from now, so lateness does not add up: with a 10 ms
  // gap, a tick that runs at 13 is still followed by one due at 20.
  s->next_tick += gap;
  timer_.expires_at(s->next_tick);
  timer_.async_wait([self = shared_from_this(), s](const error_code& ec) {
    if (!ec && s->active && self->stream_ == s) self->fixed_tick();
  });
}

// Advances the stream by one token. True means call again, also when a backlog made it skip the
// step, which defers the token and loses none; false means the stream has ended or stalled.
bool Session::produce(StreamCtx& s) {
  if (!s.active || s.halted || closed_) return false;
  if (pending_.size() > kBacklogLimit) return true;  // the client reads slowly: skip this step
  ++s.produced;
  ++s.unsent;
  bool last = s.produced == s.target;
  bool cut = s.cutoff != Cutoff::None && s.produced == s.cutoff_at;
  // An event carries tokens of one part only.
  if (s.unsent == s.tokens_per_event || last || cut || s.plan.boundary_after(s.produced)) {
    // The last token and a cutoff also send a partial event: 10 tokens at 4 per event go out as 4,
    // 4 and 2 if no part boundary falls between.
    emit_event(s, last);
  }
  // On the last token a normal finish takes precedence over any cutoff but Fail: a drop at 10 with
  // a target of 10 ends as a complete reply.
  if (last && !(cut && s.cutoff == Cutoff::Fail)) {
    finish_stream(s);
    return false;
  }
  if (cut) {
    apply_cutoff(s);
    return false;
  }
  return true;
}

void Session::emit_event(StreamCtx& s, bool last) {
  std::string_view text;
  // Index of the oldest unsent token: 10 produced with 4 unsent gives tokens 6 to 9.
  std::uint64_t first = s.produced - s.unsent;
  if (s.unsent == 1) {
    text = token_text(first);
  } else {
    s.scratch.clear();
    for (std::uint32_t i = 0; i < s.unsent; ++i) s.scratch += token_text(first + i);
    text = s.scratch;
  }
  // Here the reason travels in the last token's event; finish_stream detects the same case and
  // does not send it twice.
  bool finish_here = last && s.finish_mode == FinishMode::LastToken && !s.finish.empty();
  if (!s.oversize_prefix.empty()) {
    body_ += s.oversize_prefix;
    s.oversize_prefix.clear();
    s.oversize_prefix.shrink_to_fit();
  }
  // The first token's part stands for the whole event because produce sends an event at each part
  // boundary.
  const Part part = s.plan.part_at(first);
  if (s.responses) {
    server_.stats().on_event(s.responses->delta(body_, part, text));
  } else if (s.messages) {
    server_.stats().on_event(s.messages->delta(body_, part, text, last));
  } else {
    s.writer.content(body_, text, finish_here ? std::string_view(s.finish) : "null", part);
    server_.stats().on_event();
  }
  pending_events_.push_back({s.unsent, part != Part::Reasoning});
  s.unsent = 0;
  if (s.fault.non_json) s.writer.data_line(body_, "{not json");
  // Events held for one write (as a proxy that forwards blocks does) go out in one chunk;
  // the stream's end flushes what is still held.
  if (++s.held_events < s.fault.events_per_write) return;
  // With events_per_write at 3, two events wait in body_ for the third; at 0 or 1 each event is
  // flushed by itself.
  s.held_events = 0;
  flush_body();
}

void Session::finish_stream(StreamCtx& s) {
  if (s.responses) return finish_responses(s);
  if (s.messages) return finish_messages(s);
  auto& stats = server_.stats();
  bool has_finish = !s.finish.empty();
  // The reason can share the usage event only if one is sent; without usage it falls back to an
  // event of its own.
  bool usage_finish = has_finish && s.send_usage && s.finish_mode == FinishMode::WithUsage;
  // A reply of zero tokens has no token event to carry the reason, so it is then sent separately.
  bool rode_on_token = s.finish_mode == FinishMode::LastToken && s.produced > 0;
  if (has_finish && !rode_on_token && !usage_finish) {
    s.writer.finish_only(body_, s.finish);
    stats.on_event();
  }
  if (s.send_usage) {
    std::optional<std::uint32_t> reasoning;
    if (s.plan.report_reasoning) reasoning = s.plan.reasoning;
    s.writer.usage(body_, s.request.prompt_tokens, s.usage_tokens, usage_finish ? s.finish : "null", reasoning);
    stats.on_event();
  }
  if (!s.fault.no_done) {
    s.writer.done(body_);
    stats.on_event();
  }
  if (s.fault.events_after_done) {
    s.writer.content(body_, " after");
    s.writer.content(body_, " done");
  }
  end_after_hold();
}

// The finish reason decides the terminal event: "length" gives response.incomplete, none
// gives no terminal event at all, any other response.completed.
void Session::finish_responses(StreamCtx& s) {
  auto& stats = server_.stats();
  if (s.finish.empty()) {
    stats.on_event(s.responses->close_item(body_));
  } else {
    std::optional<ResponseUsage> usage;
    if (s.send_usage) usage = ResponseUsage{s.request.prompt_tokens, s.usage_tokens, s.plan.reasoning};
    // finish holds encoded JSON, so it is compared with the encoded form of "length" and not with
    // the bare word.
    const auto end = s.finish == finish_json("length") ? ResponseEnd::Incomplete : ResponseEnd::Completed;
    stats.on_event(s.responses->finish(body_, end, usage));
  }
  end_after_hold();
}

// As for responses: no finish reason gives no message_delta nor message_stop.
void Session::finish_messages(StreamCtx& s) {
  std::optional<std::string> reason;
  // Decodes the JSON text back to a plain string, which stop_reason_for then maps to the Messages
  // wording.
  if (!s.finish.empty()) reason = stop_reason_for(nlohmann::json::parse(s.finish).get<std::string>());
  std::optional<std::uint32_t> usage;
  if (s.send_usage) usage = s.usage_tokens;
  server_.stats().on_event(s.messages->finish(body_, reason, usage));
  end_after_hold();
}

// During a hold the client already has the last events but not the chunk that closes the body, so
// the response stays open for that time.
void Session::end_after_hold() {
  const auto hold = Config::wall_ms(server_.config().hold_after_done_ms);
  if (hold.count() <= 0) return end_stream(true);
  flush_body();
  timer_.expires_after(hold);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec && !self->closed_ && self->stream_) self->end_stream(true);
  });
}

// Callers must return straight after this: all cases but Stall go through end_stream, which
// releases the stream.
void Session::apply_cutoff(StreamCtx& s) {
  switch (s.cutoff) {
    case Cutoff::Stall:
      // From here produce refuses every step, while active and stream_ stay set and the stream is
      // not reported as closed.
      s.halted = true;  // the connection stays open until the client leaves
      flush_body();
      return;
    case Cutoff::Drop:
      flush_body();
      // Must precede end_stream, which kicks the writer. Passing false leaves out the final chunk,
      // so the client sees a body cut short.
      close_after_write_ = CloseKind::Graceful;
      keep_alive_ = false;
      end_stream(false);
      return;
    case Cutoff::Fail:
      if (s.messages) server_.stats().on_event(s.messages->close_block(body_) + s.messages->error(body_));
      else if (s.fault.responses_error == ResponsesError::Failed) server_.stats().on_event(s.responses->failed(body_));
      else server_.stats().on_event(s.responses->error(body_));
      // The failure is told only by the event: the chunked body still ends properly and the
      // connection can serve another request.
      end_stream(true);
      return;
    case Cutoff::End:
    case Cutoff::None:
      end_stream(true);
      return;
  }
}

void Session::end_stream(bool body_complete) {
  // Clearing keep may release the last other reference to this session, and members are still used
  // below.
  auto self = shared_from_this();
  flush_body();
  // The zero-length chunk that ends a chunked HTTP body.
  if (body_complete) queue("0\r\n\r\n");
  // Pending ticks may still hold the stream; this flag makes them do nothing.
  stream_->active = false;
  stream_->keep.reset();
  stream_.reset();
  server_.stats().on_stream_close();
  if (!body_complete) return kick();
  if (!keep_alive_) {
    close_after_write_ = CloseKind::Graceful;
    return kick();
  }
  if (const auto& ms = server_.config().close_after_stream_ms) return close_after(*ms);
  // A watch read may still be using buffer_, and two reads must not overlap; its handler starts
  // read_request instead.
  if (watching_) read_after_watch_ = true;
  else read_request();
}

// Closes an idle connection after a finished stream. end_stream returns through here, so no read
// for another request is started during the delay.
void Session::close_after(double ms) {
  const auto delay = Config::wall_ms(ms);
  if (delay.count() <= 0) {
    close_after_write_ = CloseKind::Graceful;
    return kick();
  }
  timer_.expires_after(delay);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->closed_) return;
    self->close_after_write_ = CloseKind::Graceful;
    self->kick();
  });
}

void Session::watch_peer() {
  // Keeps at most one watch outstanding, since each one ends in a read into the shared buffer_.
  if (watching_ || closed_) return;
  watching_ = true;
  await_readable([self = shared_from_this()] { self->watch_read(); });
}

void Session::watch_read() {
  if (closed_) {
    watching_ = false;
    return;
  }
  note_request_bytes();
  // Reading during a stream is how a departed client is noticed: end of file arrives as an error
  // and closes the session. Bytes that do arrive stay in buffer_ for the next request.
  read_some(buffer_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->watching_ = false;
    if (self->closed_) return;
    if (ec) return self->close(CloseKind::Graceful);
    self->buffer_.commit(n);
    if (self->read_after_watch_) {
      self->read_after_watch_ = false;
      self->read_request();
    } else if (self->stream_) {
      self->watch_peer();
    }
  });
}

}  // namespace tavrin::sim_engine
