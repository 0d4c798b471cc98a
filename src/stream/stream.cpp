#include "stream/stream.h"

#include <simdjson.h>

#include <algorithm>
#include <limits>

#include "jsonval/jsonval.h"

namespace tavrin::stream {

namespace {

constexpr std::string_view kData = "data:";
constexpr std::string_view kEvent = "event:";
constexpr std::string_view kDone = "[DONE]";
// A reply's tool calls are sent back in every later request of its conversation: an engine
// must not make that text grow without bound. Beyond these, no call of the reply is kept (the
// reply is then not answered with tool results) and the reply text stops growing.
constexpr std::size_t MAX_KEPT_TOOL_BYTES = 256 * 1024;
constexpr std::size_t MAX_KEPT_REPLY_BYTES = 4 * 1024 * 1024;
constexpr std::uint64_t MAX_TOOL_CALLS = 128;


// A reply that ended by its own choice: an end of sequence, a stop sequence, or a tool call
// handed back to the caller.
bool is_stop_reason(std::string_view reason) {
  return reason == "stop" || reason == "eos_token" || reason == "stop_sequence" ||
         reason == "tool_calls" || reason == "function_call";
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

// Whether a chat delta carries a tool call's name or a piece of its arguments.
bool has_tool_call(simdjson::dom::element delta) {
  simdjson::dom::array calls;
  if (delta.at_key("tool_calls").get(calls)) return false;
  for (const simdjson::dom::element call : calls) {
    const auto function = call.at_key("function");
    if (!string_or_empty(function.at_key("name")).empty() ||
        !string_or_empty(function.at_key("arguments")).empty()) {
      return true;
    }
  }
  return false;
}

// What an engine's error object says: "code: message" where it gives them, first line only.
std::string error_text(simdjson::dom::object error) {
  std::string_view message = string_or_empty(error.at_key("message"));
  message = message.substr(0, message.find('\n'));
  std::string code(string_or_empty(error.at_key("code")));
  if (code.empty()) {
    if (std::int64_t n = 0; !error.at_key("code").get(n)) code = std::to_string(n);
  }
  if (code.empty()) code = std::string(string_or_empty(error.at_key("type")));
  std::string out = code.empty() ? std::string(message) : code + ": " + std::string(message);
  if (out.size() > ERROR_BODY_READ_LIMIT) out.resize(ERROR_BODY_READ_LIMIT);
  return out.empty() ? std::string("no message") : out;
}

// The Messages API's event types (its "type", and its "event:" line).
bool is_messages_event(std::string_view type) {
  return type.starts_with("message_") || type.starts_with("content_block_") || type == "ping";
}

// A Messages API prompt count: "input_tokens" leaves out the tokens read from or written to
// the engine's cache, so the prompt is the three together.
std::optional<std::uint32_t> message_input_tokens(simdjson::dom::element usage) {
  const auto input = usage_tokens(usage, "input_tokens");
  if (!input) return std::nullopt;
  std::uint64_t total = *input;
  for (const char* key : {"cache_read_input_tokens", "cache_creation_input_tokens"}) {
    total += usage_tokens(usage, key).value_or(0);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
}

// A Messages API stop reason in the words of the other APIs: "end_turn" is "stop", "max_tokens"
// is "length", "tool_use" is "tool_calls"; any other stays as the engine said it.
std::string_view common_stop_reason(std::string_view reason) {
  if (reason == "end_turn") return "stop";
  if (reason == "max_tokens") return "length";
  if (reason == "tool_use") return "tool_calls";
  return reason;
}

}  // namespace

double duration_seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - whole;
  return static_cast<double>(nanos.count()) / 1e9 + static_cast<double>(whole.count());
}

double duration_ms(std::chrono::nanoseconds d) { return duration_seconds(d) * 1000.0; }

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
    head_deadline_ = std::min(head_deadline_, start_at + *first_token_cap + FIRST_TOKEN_GRACE);
  }
}

void StreamReader::on_head(std::uint16_t status) { status_ = status; }

bool StreamReader::wants_more() const {
  if (status_ == 0) return true;
  if (static_cast<std::uint16_t>(status_ - 200) > 99) return error_body_.size() < ERROR_BODY_READ_LIMIT;
  return !tally_.saw_done && !runaway_;
}

void StreamReader::limit_head_wait(std::chrono::nanoseconds limit) {
  answer_deadline_ = start_at_ + limit;
}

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
  if (line.empty()) {
    event_name_.clear();  // the blank line that ends an event
    return true;
  }
  if (line.starts_with(kEvent)) {
    event_name_.assign(jsonval::trim_unicode_space(line.substr(kEvent.size())));
    return true;
  }
  if (line.size() < kData.size() || line.substr(0, kData.size()) != kData) return true;
  const std::string_view payload = jsonval::trim_unicode_space(line.substr(kData.size()));
  if (payload == kDone) {
    tally_.saw_done = true;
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

  if (simdjson::dom::element usage; !event.at_key("usage").get(usage)) {
    read_usage(usage, "completion_tokens", "prompt_tokens", "completion_tokens_details");
  }
  if (handle_choice_event(event)) return;
  // Not a chat or completions event: a Responses or Messages API event names its type (a
  // Messages API event in its data, or else in its "event:" line).
  std::string_view type;
  if (event.at_key("type").get(type) && is_messages_event(event_name_)) type = event_name_;
  if (is_messages_event(type)) return handle_messages_event(event, type);
  if (!type.empty()) {
    handle_typed_event(event, type);
    return;
  }
  // An engine that fails mid-stream may send its error as an event of its own.
  if (simdjson::dom::object error; !event.at_key("error").get(error)) {
    tally_.engine_error.emplace(error_text(error));
    tally_.saw_done = true;
    if (!finished_at_) finished_at_ = event_time();
  }
}

void StreamReader::read_usage(simdjson::dom::element usage, const char* completion,
                              const char* prompt, const char* details) {
  if (const auto n = usage_tokens(usage, completion)) tally_.usage_completion_tokens = n;
  if (const auto n = usage_tokens(usage, prompt)) tally_.usage_prompt_tokens = n;
  if (simdjson::dom::element d; !usage.at_key(details).get(d)) {
    if (const auto n = usage_tokens(d, "reasoning_tokens")) tally_.usage_reasoning_tokens = n;
  }
}

// A completions or chat event (one with "choices"); false for any other.
bool StreamReader::handle_choice_event(simdjson::dom::element event) {
  simdjson::dom::array choices;
  if (event.at_key("choices").get(choices)) return false;
  if (tally_.finish_reason || choices.size() == 0) return true;
  const simdjson::dom::element choice = choices.at(0).value_unsafe();

  const auto text = choice.at_key("text");
  if (text.error() != simdjson::NO_SUCH_FIELD) {
    // A completions event: its "text" alone says whether it carries output.
    if (const std::string_view content = string_or_empty(text); !content.empty()) {
      on_output(event_time(), OutputKind::Answer, content);
    }
  } else if (simdjson::dom::element delta; !choice.at_key("delta").get(delta)) {
    const std::string_view content = string_or_empty(delta.at_key("content"));
    if (!content.empty()) {
      on_output(event_time(), OutputKind::Answer, content);
    } else if (has_tool_call(delta)) {
      on_output(event_time(), OutputKind::Tool, {});
      if (keep_text_) keep_tool_calls(delta);
    } else if (!string_or_empty(delta.at_key("reasoning_content")).empty() ||
               !string_or_empty(delta.at_key("reasoning")).empty()) {
      on_output(event_time(), OutputKind::Reasoning, {});
    }
  }

  std::string_view reason;
  if (!choice.at_key("finish_reason").get(reason) && !reason.empty()) set_finish(reason);
  return true;
}

// One event of the Responses API, by its "type".
void StreamReader::handle_typed_event(simdjson::dom::element event, std::string_view type) {
  const std::string_view delta = string_or_empty(event.at_key("delta"));
  if (type == "response.output_text.delta") {
    if (!delta.empty()) on_output(event_time(), OutputKind::Answer, delta);
  } else if (type == "response.reasoning_text.delta") {
    if (!delta.empty()) on_output(event_time(), OutputKind::Reasoning, {});
  } else if (type == "response.function_call_arguments.delta") {
    if (!delta.empty()) on_output(event_time(), OutputKind::Tool, {});
  } else if (type == "response.completed" || type == "response.incomplete") {
    simdjson::dom::element response;
    if (event.at_key("response").get(response)) response = event;
    if (simdjson::dom::element usage; !response.at_key("usage").get(usage)) {
      read_usage(usage, "output_tokens", "input_tokens", "output_tokens_details");
    }
    // Stopped at max_output_tokens is what "length" says elsewhere; another reason is its own.
    std::string_view why = string_or_empty(response.at_key("incomplete_details").at_key("reason"));
    const bool incomplete = type == "response.incomplete" ||
                            string_or_empty(response.at_key("status")) == "incomplete";
    if (!incomplete) why = "stop";
    set_finish(why == "max_output_tokens" || why.empty() ? std::string_view("length") : why);
    tally_.saw_done = true;
  } else if (type == "response.failed" || type == "error") {
    simdjson::dom::object error;
    if (event.at_key("response").at_key("error").get(error) && event.at_key("error").get(error)) {
      error = event.get_object().value_unsafe();
    }
    tally_.engine_error.emplace(error_text(error));
    tally_.saw_done = true;
    if (!finished_at_) finished_at_ = event_time();
  }
}

// One event of the Messages API, by its type. An "error" event is read as the Responses API's.
void StreamReader::handle_messages_event(simdjson::dom::element event, std::string_view type) {
  if (type == "content_block_delta") {
    simdjson::dom::element delta;
    if (event.at_key("delta").get(delta)) return;
    const std::string_view kind = string_or_empty(delta.at_key("type"));
    if (kind == "text_delta") {
      const std::string_view text = string_or_empty(delta.at_key("text"));
      if (!text.empty()) on_output(event_time(), OutputKind::Answer, text);
    } else if (kind == "thinking_delta") {
      if (!string_or_empty(delta.at_key("thinking")).empty()) {
        on_output(event_time(), OutputKind::Reasoning, {});
      }
    } else if (kind == "input_json_delta") {
      if (!string_or_empty(delta.at_key("partial_json")).empty()) {
        on_output(event_time(), OutputKind::Tool, {});
      }
    }
  } else if (type == "content_block_start") {
    // A tool call opens with its name, as a chat tool call's first delta does.
    const auto block = event.at_key("content_block");
    if (string_or_empty(block.at_key("type")) == "tool_use" &&
        !string_or_empty(block.at_key("name")).empty()) {
      on_output(event_time(), OutputKind::Tool, {});
    }
  } else if (type == "message_start") {
    // Its "output_tokens" is a count so far (often 1 before any output): only the input counts.
    if (simdjson::dom::element usage; !event.at_key("message").at_key("usage").get(usage)) {
      if (const auto n = message_input_tokens(usage)) tally_.usage_prompt_tokens = n;
    }
  } else if (type == "message_delta") {
    if (simdjson::dom::element usage; !event.at_key("usage").get(usage)) {
      if (const auto n = usage_tokens(usage, "output_tokens")) tally_.usage_completion_tokens = n;
      if (const auto n = message_input_tokens(usage)) tally_.usage_prompt_tokens = n;
    }
    const std::string_view reason = string_or_empty(event.at_key("delta").at_key("stop_reason"));
    if (!reason.empty()) set_finish(common_stop_reason(reason));
  } else if (type == "message_stop") {
    tally_.saw_done = true;
    if (!finished_at_) finished_at_ = event_time();
  }
}

void StreamReader::set_finish(std::string_view reason) {
  if (tally_.finish_reason) return;
  tally_.finish_reason.emplace(reason);
  const Clock::time_point now = event_time();
  if (!finished_at_) finished_at_ = now;
  last_activity_at_ = now;
}

void StreamReader::on_output(Clock::time_point now, OutputKind kind,
                             std::string_view answer_text) {
  if (last_token_at_) itl_ms_.push_back(duration_ms(now - *last_token_at_));
  if (!first_token_at_) first_token_at_ = now;
  if (kind != OutputKind::Reasoning && !first_answer_at_) first_answer_at_ = now;
  last_token_at_ = now;
  last_activity_at_ = now;
  ++tally_.content_chunks;
  if (kind == OutputKind::Reasoning) ++tally_.reasoning_chunks;
  if (kind == OutputKind::Tool) ++tally_.tool_chunks;
  if (new_read_) ++content_reads_;
  new_read_ = false;
  if (keep_text_ && reply_text_.size() + answer_text.size() <= MAX_KEPT_REPLY_BYTES) {
    reply_text_.append(answer_text);
  }
  count_output_event();
}

// A call's first delta carries its id and name, the later ones pieces of its arguments; calls
// are told apart by "index" (the first call's when it is absent).
void StreamReader::keep_tool_calls(simdjson::dom::element delta) {
  simdjson::dom::array calls;
  if (tool_calls_dropped_ || delta.at_key("tool_calls").get(calls)) return;
  for (const simdjson::dom::element call : calls) {
    std::uint64_t index = 0;
    if (call.at_key("index").get(index)) index = 0;
    const std::string_view id = string_or_empty(call.at_key("id"));
    const auto function = call.at_key("function");
    const std::string_view name = string_or_empty(function.at_key("name"));
    const std::string_view arguments = string_or_empty(function.at_key("arguments"));
    tool_call_bytes_ += id.size() + name.size() + arguments.size();
    if (index >= MAX_TOOL_CALLS || tool_call_bytes_ > MAX_KEPT_TOOL_BYTES) {
      tool_calls_.clear();
      tool_calls_dropped_ = true;
      return;
    }
    if (tool_calls_.size() <= index) tool_calls_.resize(index + 1);
    ToolCall& kept = tool_calls_[index];
    if (!id.empty()) kept.id = id;
    if (!name.empty()) kept.name = name;
    kept.arguments.append(arguments);
  }
}

void StreamReader::count_output_event() {
  ++output_events_;
  if (output_events_ > 2 * std::uint64_t{expected_tokens_} + RUNAWAY_MARGIN) runaway_ = true;
}

RequestSample StreamReader::finish(StreamEnd end) {
  RequestSample sample = finish_outcome(end);
  sample.started_at = start_at_;
  sample.ended_at = Clock::now();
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
  sample.tool_calls = std::move(tool_calls_);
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
  if (tally_.engine_error) sample.error_body = jsonval::lossy_utf8(*tally_.engine_error);
  if (!first_token_at_) {
    sample.no_first_token = true;
    sample.timed_out = timed_out && !tally_.engine_error;
    sample.failure_reason = tally_.engine_error ? RequestFailureReason::EngineError
                            : timed_out         ? RequestFailureReason::FirstTokenTimeout
                            : broke             ? RequestFailureReason::ConnectionInterrupted
                                                : RequestFailureReason::EmptyResponse;
    return sample;
  }
  std::uint32_t produced = tally_.content_chunks;
  if (tally_.usage_completion_tokens) {
    produced = *tally_.usage_completion_tokens;
  } else if (tally_.finish_reason == "length") {
    produced = expected_tokens_;
  }
  const StreamVerdict v =
      tally_.engine_error || runaway_ ? StreamVerdict::Invalid
                                      : verdict(tally_, produced, expected_tokens_);
  sample.output_tokens = produced;
  sample.ttft_ms = duration_ms(*first_token_at_ - start_at_);
  if (first_answer_at_) sample.ttfa_ms = duration_ms(*first_answer_at_ - start_at_);
  sample.e2el_ms = duration_ms(finished_at_.value_or(*last_token_at_) - start_at_);
  sample.tpot_ms = tpot_from(sample);
  sample.itl_ms = std::move(itl_ms_);
  sample.content_reads = content_reads_;
  count_reasoning(sample);
  sample.completed = v != StreamVerdict::Invalid;
  sample.short_stop = v == StreamVerdict::ShortStop;
  if (v == StreamVerdict::Invalid) {
    sample.failure_reason = tally_.engine_error ? RequestFailureReason::EngineError
                            : tally_.saw_done || tally_.finish_reason || runaway_
                                ? RequestFailureReason::InvalidCompletion
                            : timed_out ? RequestFailureReason::DecodeTimeout
                                        : RequestFailureReason::ConnectionInterrupted;
  }
  return sample;
}

// The reasoning part of the output: the engine's own count when it sent one (and it fits the
// total), else the reasoning events; the answer is the rest.
void StreamReader::count_reasoning(RequestSample& sample) const {
  sample.saw_reasoning = tally_.reasoning_chunks > 0;
  sample.saw_tool_calls = tally_.tool_chunks > 0;
  const std::uint32_t answer_events = tally_.content_chunks - tally_.reasoning_chunks;
  std::uint32_t reasoning = tally_.usage_reasoning_tokens.value_or(tally_.reasoning_chunks);
  if (reasoning > sample.output_tokens) reasoning = tally_.reasoning_chunks;
  sample.reasoning_tokens = reasoning;
  sample.answer_tokens =
      sample.output_tokens >= reasoning ? sample.output_tokens - reasoning : answer_events;
}

}  // namespace tavrin::stream
