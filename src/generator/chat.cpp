/*
 * Moves a chat from one reply to its next request. advance() first tries a round of tool results,
 * then the next user turn, and otherwise ends the chat; it updates the counters, the pause and the
 * body in the Chat it is given. Pauses and tool results are computed from the session and the
 * counters, with no shared random state, so they do not depend on how chats interleave.
 */
#include "generator/chat.h"

#include <cmath>
#include <cstdio>

namespace tavrin::generator {

namespace {

std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

double think_pause_ms(const ThinkTime& think, std::uint64_t session, std::uint32_t step) {
  // Written as a negation so that a NaN mean gives no pause as well.
  if (!(think.mean_ms > 0)) return 0;
  if (!think.exponential) return think.mean_ms;
  // The step is mixed before the XOR. Plain values would collide: session 5 with step 1 and
  // session 4 with step 0 both give 4.
  const std::uint64_t bits = mix64(session ^ mix64(step));
  // The 53 bits kept fit a double exactly, so u cannot round up to 1.
  const double u = static_cast<double>(bits >> 11) * 0x1.0p-53;  // [0, 1)
  // Inverts the exponential distribution: a mean of 1000 and u = 0.5 give about 693 ms. As u stays
  // below 1, the logarithm is finite.
  return -think.mean_ms * std::log1p(-u);
}

std::string session_text(std::uint64_t session) {
  // Sixteen hex digits and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(session));
  return text;
}

namespace chat {

namespace {

using jsonval::Json;

// The chat's next body: the template with this request's length and the conversation so far
// (lent to the body for the dump, not copied: a chat's messages grow with every turn).
void make_body(Chat& chat) {
  // A copy, because the template in turns is used again for later requests.
  jsonval::Json body = chat.turns->body;
  const char* messages_key = chat.turns->responses ? "input" : "messages";
  body[chat.turns->responses ? "max_output_tokens" : "max_tokens"] = chat.max_tokens;
  // The minimum equals the maximum, to ask for a reply of exactly that length.
  body["min_tokens"] = chat.max_tokens;
  body[messages_key] = std::move(chat.messages);
  chat.body = jsonval::dump_compact(body);
  // Takes the conversation back after the dump; without this the next turn would start from a
  // moved-from value.
  chat.messages = std::move(body[messages_key]);
}

// The reply's tool calls with the results of each: one "tool" message per call.
void answer_tools(Chat& chat, stream::RequestSample& sample) {
  const ToolResults& tools = *chat.turns->tools;
  Json calls = Json::array();
  Json results = Json::array();
  for (std::size_t k = 0; k < sample.tool_calls.size(); ++k) {
    stream::ToolCall& call = sample.tool_calls[k];
    // The call and its result must carry the same id, so a missing one is filled in before either
    // is built.
    if (call.id.empty()) call.id = "call_" + std::to_string(k);
    calls.push_back({{"function", {{"arguments", std::move(call.arguments)}, {"name", call.name}}},
                     {"id", call.id},
                     {"type", "function"}});
    // At least 1, so that the remainder below never divides by zero.
    const std::size_t texts = std::max<std::size_t>(tools.texts.size(), 1);
    // A repeatable choice: session 3, turn 1, round 2 and call 0 give 3 + 131 + 34 + 0 = 168,
    // which picks text 3 of 5 (counted from 0).
    const std::size_t pick = (chat.session + chat.turn * 131u + chat.round * 17u + k) % texts;
    const std::string text = tools.texts.empty() ? std::string() : tools.texts[pick];
    results.push_back({{"content", text}, {"role", "tool"}, {"tool_call_id", std::move(call.id)}});
  }
  // Content as a string, empty when the reply was only calls: every engine reads that.
  Json assistant = {{"content", std::move(sample.reply_text)},
                    {"role", "assistant"},
                    {"tool_calls", std::move(calls)}};
  // The message with the calls goes before the results that answer it.
  chat.messages.push_back(std::move(assistant));
  for (Json& r : results) chat.messages.push_back(std::move(r));
}

bool wants_round(const Chat& chat, const stream::RequestSample& sample) {
  const ChatTurns& t = *chat.turns;
  // round starts at 0 in each user turn, so a limit of 2 allows two rounds of results.
  return t.tools && chat.round < t.tools->rounds && !sample.tool_calls.empty() && !t.responses;
}

}  // namespace

Next advance(Chat& chat, stream::RequestSample& sample) {
  if (!sample.completed) return Next::End;
  const ChatTurns& t = *chat.turns;
  // Counted before the pause is drawn, so each request of a session gets a draw of its own.
  ++chat.step;
  if (wants_round(chat, sample)) {
    answer_tools(chat, sample);
    // Raised only after answer_tools, which uses the old round to pick its texts.
    ++chat.round;
    chat.pause_ms = think_pause_ms(t.think, chat.session, chat.step);
    make_body(chat);
    return Next::Round;
  }
  if (chat.turn >= t.later.size()) return Next::End;
  // later leaves out the first user turn, so the current turn number is already the index of the
  // next one.
  const ChatTurn& turn = t.later[chat.turn];
  ++chat.turn;
  chat.round = 0;
  chat.max_tokens = turn.max_tokens;
  // A pause set on the turn wins over the drawn one, even when it is 0.
  chat.pause_ms = turn.think_ms ? *turn.think_ms : think_pause_ms(t.think, chat.session, chat.step);
  // A ready body is sent as it stands, and the reply is not added to messages.
  if (!turn.body.empty()) {
    chat.body = turn.body;
    return Next::Turn;
  }
  chat.messages.push_back({{"role", "assistant"}, {"content", std::move(sample.reply_text)}});
  chat.messages.push_back({{"role", "user"}, {"content", turn.text}});
  make_body(chat);
  return Next::Turn;
}

SampleOrigin origin_of(const Chat& chat) {
  SampleOrigin o{chat.request, chat.turn, chat.session, chat.round, std::nullopt, std::nullopt};
  // The first request follows no reply, so its think time stays absent rather than 0.
  if (chat.step > 0) o.think_ms = chat.pause_ms.value_or(0);
  return o;
}

std::string session_line(const std::string& name, std::uint64_t session) {
  if (name.empty()) return {};
  std::string line = name;
  line.append(": ").append(session_text(session)).append("\r\n");
  return line;
}

}  // namespace chat
}  // namespace tavrin::generator
