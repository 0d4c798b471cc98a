/*
 * Turns one streamed HTTP answer into a RequestSample of token counts, timings and a verdict. The
 * status arrives through on_head and body bytes through on_body; read_chunk keeps an error body or
 * cuts the stream into lines, handle_line picks out the data payloads and handle_event reads their
 * JSON. Results collect in tally_ and the time points, which deadline and wants_more consult while
 * the request runs. The status must be known before the first body byte, and finish comes last,
 * once, because it moves the collected gaps and text out.
 */
#include "generator/stream.h"

#include <simdjson.h>

#include <algorithm>
#include <limits>

#include "jsonval/jsonval.h"

namespace tavrin::generator {

namespace {

constexpr std::string_view kData = "data:";
constexpr std::string_view kDone = "[DONE]";

bool is_stop_reason(std::string_view reason) {
  return reason == "stop" || reason == "eos_token" || reason == "stop_sequence";
}

// A count of an event's "usage" ("completion_tokens", "prompt_tokens"), when it is a
// non-negative integer; clamped to 32 bits.
std::optional<std::uint32_t> usage_tokens(simdjson::dom::element usage, const char* key) {
  const auto tokens = usage.at_key(key);
  if (tokens.error()) return std::nullopt;
  std::uint64_t n = 0;
  if (tokens.is_uint64()) {
    n = tokens.get_uint64().value_unsafe();
  } else if (tokens.is_int64()) {
    const std::int64_t v = tokens.get_int64().value_unsafe();
    if (v < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(v);
  } else {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
}

// The text of a string value; empty when it is none.
std::string_view string_or_empty(simdjson::simdjson_result<simdjson::dom::element> value) {
  std::string_view text;
  if (value.get(text)) return {};
  return text;
}

}  // namespace

double duration_seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - whole;
  return static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(whole.count());
}

double duration_ms(std::chrono::nanoseconds d) { return duration_seconds(d) * 1000.0; }

// With 128 tokens expected, "length" or "stop" at 128 is Complete, "stop" at 100 is ShortStop, and
// "length" at 100, or "stop" at 0 or 130, is Invalid. Without a finish reason only an exact count
// together with "[DONE]" passes.
StreamVerdict verdict(const StreamTally& tally, std::uint32_t produced, std::uint32_t expected) {
  const bool exact = produced == expected;
  if (!tally.finish_reason) {
    return tally.saw_done && exact ? StreamVerdict::Complete : StreamVerdict::Invalid;
  }
  const std::string& reason = *tally.finish_reason;
  if (exact && (reason == "length" || is_stop_reason(reason))) return StreamVerdict::Complete;
  if (is_stop_reason(reason) && produced > 0 && produced < expected) {
    return StreamVerdict::ShortStop;
  }
  return StreamVerdict::Invalid;
}

StreamReader::StreamReader(simdjson::dom::parser& parser, Clock::time_point start_at,
                           std::chrono::nanoseconds idle_timeout,
                           std::optional<std::chrono::nanoseconds> first_token_cap,
                           std::uint32_t expected_tokens)
    : parser_(parser),
      start_at_(start_at),
      head_deadline_(start_at + idle_timeout),
      idle_timeout_(idle_timeout),
      expected_tokens_(expected_tokens),
      last_activity_at_(start_at) {
  // One gap per token is the usual count; growing past it is still fine.
  itl_ms_.reserve(std::min<std::uint32_t>(expected_tokens, 1024));
  // A cap at or beyond the window cannot come first (and could overflow the clock).
  if (first_token_cap && *first_token_cap < idle_timeout) {
    // The wait ends FIRST_TOKEN_GRACE after the cap, not at it, but never later than the idle
    // window.
    head_deadline_ = std::min(head_deadline_, start_at + *first_token_cap + FIRST_TOKEN_GRACE);
  }
}

void StreamReader::on_head(std::uint16_t status) { status_ = status; }

bool StreamReader::wants_more() const {
  if (status_ == 0) return true;
  // The cast folds both sides of the 2xx range into one test: 299 gives 99 and passes, 404 gives
  // 204, and 199 gives -1, which wraps to 65535.
  if (static_cast<std::uint16_t>(status_ - 200) > 99) return error_body_.size() < ERROR_BODY_READ_LIMIT;
  return !tally_.saw_done && !runaway_;
}

void StreamReader::limit_head_wait(std::chrono::nanoseconds limit) {
  answer_deadline_ = start_at_ + limit;
}

// Up to the first token the deadline is fixed, and events without text do not move it; from then
// on each piece of text, or the finish reason, restarts the idle window. The limit from
// limit_head_wait counts only until the status arrives.
Clock::time_point StreamReader::deadline() const {
  if (first_token_at_) return last_activity_at_ + idle_timeout_;
  if (status_ == 0 && answer_deadline_) return std::min(head_deadline_, *answer_deadline_);
  return head_deadline_;
}

void StreamReader::on_body(std::string_view chunk) {
  new_read_ = true;
  last_arrival_.reset();
  read_chunk(chunk);
}

void StreamReader::on_body(std::string_view chunk, Clock::time_point arrived) {
  // Chunks of one read share its instant; another instant is another read.
  if (last_arrival_ != arrived) new_read_ = true;
  last_arrival_ = arrived;
  read_chunk(chunk);
}

void StreamReader::read_chunk(std::string_view chunk) {
  if (!wants_more()) return;
  if (static_cast<std::uint16_t>(status_ - 200) > 99) {
    error_body_.append(chunk.substr(0, ERROR_BODY_READ_LIMIT - error_body_.size()));
    return;
  }
  scan_lines(line_buffer_, chunk, [this](std::string_view line) { return handle_line(line); });
}

// One line of the event stream; returns false once "[DONE]" has been seen.
bool StreamReader::handle_line(std::string_view line) {
  if (tally_.saw_done || runaway_) return false;
  if (!simdjson::validate_utf8(line.data(), line.size())) return true;
  line = jsonval::trim_unicode_space(line);
  if (line.size() < kData.size() || line.substr(0, kData.size()) != kData) return true;
  const std::string_view payload = jsonval::trim_unicode_space(line.substr(kData.size()));
  if (payload == kDone) {
    tally_.saw_done = true;
    // A finish reason seen earlier has already set the end time, and a late "[DONE]" must not
    // lengthen the request.
    if (!finished_at_) finished_at_ = event_time();
    return false;
  }
  handle_event(payload);
  return true;
}

void StreamReader::handle_event(std::string_view json) {
  // The parser needs padding after the text; a reused scratch buffer avoids a copy per event
  // being an allocation once it has grown to the longest event.
  scratch_.assign(json);
  scratch_.resize(json.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element event;
  if (parser_.parse(scratch_.data(), json.size(), false).get(event)) return;

  // Usage is read before the finish_reason test below, because engines commonly send it in a last
  // event of its own, after the finish reason and with empty choices.
  if (simdjson::dom::element usage; !event.at_key("usage").get(usage)) {
    if (const auto n = usage_tokens(usage, "completion_tokens")) tally_.usage_completion_tokens = n;
    if (const auto n = usage_tokens(usage, "prompt_tokens")) tally_.usage_prompt_tokens = n;
  }
  if (tally_.finish_reason) return;
  simdjson::dom::array choices;
  if (event.at_key("choices").get(choices) || choices.size() == 0) return;
  const simdjson::dom::element choice = choices.at(0).value_unsafe();

  const auto text = choice.at_key("text");
  // Completions carry "text", chat completions "delta.content". A "text" that is present but null
  // counts as no content and does not fall back to the delta.
  const std::string_view content = text.error() == simdjson::NO_SUCH_FIELD
                                       ? string_or_empty(choice.at_key("delta").at_key("content"))
                                       : string_or_empty(text);
  if (!content.empty()) {
    on_content(event_time());
    if (keep_text_) reply_text_.append(content);
  }

  std::string_view reason;
  // Checked after the content, so text that shares an event with the finish reason still counts. A
  // null reason, as in running events, fails the get.
  if (!choice.at_key("finish_reason").get(reason) && !reason.empty()) {
    tally_.finish_reason.emplace(reason);
    const Clock::time_point now = event_time();
    if (!finished_at_) finished_at_ = now;
    last_activity_at_ = now;
  }
}

// The gap is taken before last_token_at_ moves on, so n events leave n - 1 gaps: text at 100, 120
// and 150 ms gives 20 and 30. new_read_ is used up by the first text of a read, so five texts
// arriving in two reads count as 5 chunks and 2 reads.
void StreamReader::on_content(Clock::time_point now) {
  if (last_token_at_) itl_ms_.push_back(duration_ms(now - *last_token_at_));
  if (!first_token_at_) first_token_at_ = now;
  last_token_at_ = now;
  last_activity_at_ = now;
  ++tally_.content_chunks;
  if (new_read_) ++content_reads_;
  new_read_ = false;
  count_output_event();
}

void StreamReader::count_output_event() {
  ++output_events_;
  // Widened to 64 bits so that doubling a large expected count cannot wrap. For 128 expected
  // tokens the stream is given up at event 256 + RUNAWAY_MARGIN + 1.
  if (output_events_ > 2 * std::uint64_t{expected_tokens_} + RUNAWAY_MARGIN) runaway_ = true;
}

RequestSample StreamReader::finish(StreamEnd end) {
  RequestSample sample = finish_outcome(end);
  sample.started_at = start_at_;
  return sample;
}

RequestSample StreamReader::finish_outcome(StreamEnd end) {
  if (status_ == 0) {
    RequestSample sample;
    if (end == StreamEnd::TimedOut) {
      sample.failure_reason = RequestFailureReason::FirstTokenTimeout;
      sample.no_first_token = true;
      sample.timed_out = true;
    } else {
      sample.failure_reason = RequestFailureReason::ConnectionFailed;
    }
    return sample;
  }
  if (static_cast<std::uint16_t>(status_ - 200) > 99) return finish_error_status();
  RequestSample sample = finish_stream(end);
  sample.prompt_tokens = tally_.usage_prompt_tokens;
  sample.reply_text = std::move(reply_text_);
  return sample;
}

RequestSample StreamReader::finish_error_status() const {
  RequestSample sample;
  sample.http_status = status_;
  sample.error_body = jsonval::lossy_utf8(error_body_);
  sample.failure_reason = RequestFailureReason::HttpError;
  return sample;
}

RequestSample StreamReader::finish_stream(StreamEnd end) {
  RequestSample sample;
  const bool timed_out = end == StreamEnd::TimedOut;
  const bool broke = end == StreamEnd::TransportError;
  if (!first_token_at_) {
    sample.no_first_token = true;
    sample.timed_out = timed_out;
    sample.failure_reason = timed_out ? RequestFailureReason::FirstTokenTimeout
                            : broke   ? RequestFailureReason::ConnectionInterrupted
                                      : RequestFailureReason::EmptyResponse;
    return sample;
  }
  // Chunks are the weakest count, since one may hold several tokens: with 60 chunks, "length" and
  // no usage, the 128 expected tokens are taken as produced. A usage count beats both.
  std::uint32_t produced = tally_.content_chunks;
  if (tally_.usage_completion_tokens) {
    produced = *tally_.usage_completion_tokens;
  } else if (tally_.finish_reason == "length") {
    produced = expected_tokens_;
  }
  // How the connection ended plays no part here: a stream that had its finish reason and exact
  // count is Complete even if it then timed out.
  const StreamVerdict v =
      runaway_ ? StreamVerdict::Invalid : verdict(tally_, produced, expected_tokens_);
  sample.output_tokens = produced;
  sample.ttft_ms = duration_ms(*first_token_at_ - start_at_);
  sample.e2el_ms = duration_ms(finished_at_.value_or(*last_token_at_) - start_at_);
  sample.tpot_ms = tpot_from(sample);
  sample.itl_ms = std::move(itl_ms_);
  sample.content_reads = content_reads_;
  sample.completed = v != StreamVerdict::Invalid;
  sample.short_stop = v == StreamVerdict::ShortStop;
  if (v == StreamVerdict::Invalid) {
    // An ending the engine declared, or a runaway, is blamed on the answer before the transport;
    // only a stream that simply stopped is a timeout or an interruption.
    sample.failure_reason = tally_.saw_done || tally_.finish_reason || runaway_
                                ? RequestFailureReason::InvalidCompletion
                            : timed_out ? RequestFailureReason::DecodeTimeout
                                        : RequestFailureReason::ConnectionInterrupted;
  }
  return sample;
}


}  // namespace tavrin::generator
