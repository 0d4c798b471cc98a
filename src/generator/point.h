// The point runner: a fixed list of prepared requests sent in one of two load shapes, a closed
// loop (exactly max(concurrency, 1) in flight until the list is used up) or the instants of a
// schedule (open loop, with at most a given number in flight); and the warm-up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"
#include "client/http_client.h"
#include "generator/request.h"
#include "stream/sample.h"
#include "stream/stream.h"
#include "jsonval/jsonval.h"
#include "suite/v2/suite.h"

namespace tavrin::corpus {
struct Corpus;
}

namespace tavrin::generator {

// One later turn of a chat: the user's message and the output length asked for. A turn with a
// `body` of its own (a block-hash trace's session) is sent as that body, whole, and carries no
// conversation; `think_ms`, when set, is its own pause before it (else the chat's think time).
struct ChatTurn {
  std::string text;
  std::uint32_t max_tokens = 0;
  std::string body;
  std::optional<double> think_ms;
};

// The pause of a person between a reply and the next turn of their chat: `mean_ms` every time
// (constant), or drawn from an exponential distribution of that mean, seeded by the chat's
// session and the turn, so a rerun pauses alike.
struct ThinkTime {
  double mean_ms = 0;
  bool exponential = false;
};
// The pause before the request of `step` (1 for the first after the opening one) of the chat
// of `session`, ms.
double think_pause_ms(const ThinkTime& think, std::uint64_t session, std::uint32_t step);

// Tool results sent back: a reply that ends in tool calls is followed, up to `rounds` times
// per user turn, by a request that carries the assistant's tool calls and one "tool" message
// per call, whose content is one of `texts` (seeded text of the asked length).
struct ToolResults {
  std::uint32_t rounds = 0;  // 0: tool calls are not answered
  std::vector<std::string> texts;
};

// The turns of a chat after its first. Turn k (k >= 1) is sent once turn k - 1 has completed,
// carrying the conversation so far: the first turn's messages, then for each earlier turn the
// engine's reply (as an "assistant" message) and the next user text (a "user" message).
struct ChatTurns {
  std::string url;
  jsonval::Json body;            // the first turn's body; "messages" and the lengths are replaced
  jsonval::Json first_messages;  // the first turn's "messages"
  std::vector<ChatTurn> later;   // turns 1, 2, ...
  // Responses API: the conversation is "input" and the length "max_output_tokens".
  bool responses = false;
  ThinkTime think;             // the pause before each later request of the chat
  std::shared_ptr<const ToolResults> tools;  // null: tool calls end the turn
};

// One request of a point, built before the point starts.
// A request body, built once and shared by every request that sends the same bytes (a pool's
// entries cycled over a point): reads as the text it holds, and copies as a pointer.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT: a built body becomes shared where it is stored
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT
  operator const std::string&() const { return text_ ? *text_ : empty(); }  // NOLINT
  const std::string& str() const { return *this; }
  std::size_t size() const { return str().size(); }
  const char* begin() const { return str().data(); }
  const char* end() const { return str().data() + str().size(); }
  // Whether two hold one stored text (not merely equal ones).
  bool shares(const SharedText& other) const { return text_ == other.text_; }
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  static const std::string& empty() {
    static const std::string none;
    return none;
  }
  std::shared_ptr<const std::string> text_;
};

// Which of a point's requests a client keeps: those whose place p in the point's list has
// p % count == index (one shard's share); all of them by default.
struct Share {
  std::uint32_t index = 0;
  std::uint32_t count = 1;
  bool keeps(std::size_t place) const { return count <= 1 || place % count == index; }
};

// A text equal to the one kept for the same source (an entry of a pool, its output length) is
// stored once: `memo` holds the last text built for each source.
SharedText share_text(std::string text, SharedText& memo);

struct PreparedRequest {
  std::string url;
  SharedText body;  // the compact JSON body, ready to send; shared by requests that send it
  std::uint32_t max_tokens = 0;
  // The prompt length the workload asked for, in the engine's tokens; 0 when it chose none.
  std::uint32_t input_tokens = 0;
  // The later turns when this is the first turn of a multi-turn chat (or of a chat whose tool
  // calls are answered); null otherwise.
  std::shared_ptr<const ChatTurns> later_turns;
  // The conversation's session: sent as `session_header` on each of its requests when that is
  // set, and kept with its samples. 0: the request belongs to no session.
  std::uint64_t session = 0;
  std::string session_header;
};

// A session as text: 16 lowercase hex digits.
std::string session_text(std::uint64_t session);

// Requests a prepared list stands for: one per request plus the later turns of its chats.
std::size_t planned_requests(std::span<const PreparedRequest> requests);

// Where a sample came from: the index of its prepared request and its turn (0 for the first).
// A chat's requests also carry their session, the tool round within the user turn (0: the
// user's own message), the pause before the request (none for the first) and, on the request
// that gave a user turn's final answer, the agent's turn time: from the user's message to that
// answer, the pauses within left out.
struct SampleOrigin {
  std::uint32_t request = 0;
  std::uint32_t turn = 0;
  std::uint64_t session = 0;
  std::uint32_t round = 0;
  std::optional<double> think_ms;
  std::optional<double> agent_turn_ms;
};

inline constexpr std::uint32_t WARMUP_REQUESTS = 5;
inline constexpr std::uint32_t WARMUP_MAX_TOKENS = 32;

// Builds the request for one prompt and output length (normally `request` over the corpus).
using RequestBuilder =
    std::function<Expected<CompletionRequest>(std::string_view prompt, std::uint32_t max_tokens)>;

// Requests i = 0 .. num_prompts-1 from prompts[i mod size] and output_lens[i mod size] (or
// `fixed_len` when `output_lens` is empty), in order. A request the builder fails on is left
// out, so the list may be shorter than num_prompts. `prompts` must not be empty.
// With `share`, only the requests of that share are kept (built, then dropped at once when not
// kept: which requests could be built decides the places); bodies equal to the last one built
// for the same prompt are stored once.
std::vector<PreparedRequest> prepare_requests(std::uint32_t num_prompts,
                                              std::span<const std::string> prompts,
                                              std::span<const std::uint32_t> output_lens,
                                              std::uint32_t fixed_len, const RequestBuilder& build,
                                              Share share = {});

// Live counters of a running point, for a person watching it. The runner only adds to them,
// with relaxed atomic increments as each request finishes; readers see a consistent-enough
// picture at any time. Reset by whoever owns them before the point starts.
struct PointProgress {
  std::atomic<std::uint64_t> finished{0};       // requests whose sample is in
  std::atomic<std::uint64_t> failed{0};         // of those, the ones with a failure reason
  std::atomic<std::uint64_t> output_tokens{0};  // output tokens of the completed ones

  // When set before the point starts, a copy of each finished request's sample (with the
  // schedule's figures) and its origin is kept in `kept` as it comes in, so that a run stopped
  // in the middle of the point can still save what the point measured.
  bool keep_samples = false;
  struct Kept {
    std::mutex mutex;  // guards the two lists
    std::vector<stream::RequestSample> samples;
    std::vector<SampleOrigin> origins;
  } kept;

  void reset() {
    finished.store(0, std::memory_order_relaxed);
    failed.store(0, std::memory_order_relaxed);
    output_tokens.store(0, std::memory_order_relaxed);
    std::lock_guard lock(kept.mutex);
    kept.samples.clear();
    kept.origins.clear();
  }
};

// The busiest event-loop thread's share of `wall`: the largest growth of a loop's CPU time
// from `before` to `after` (same loops, same order), divided by `wall`, within 0 ... 1.
// 0 when `wall` is not positive or there are no loops.
double busiest_share(std::span<const std::chrono::nanoseconds> before,
                     std::span<const std::chrono::nanoseconds> after,
                     std::chrono::nanoseconds wall);

// A point's client load is judged only when it means something: the point completed a request
// and lasted at least this long. A point whose requests all failed at once (a certificate that
// does not verify) keeps the client's loop busy with nothing measured.
inline constexpr std::chrono::milliseconds CLIENT_LOAD_MIN_DURATION{1000};

struct PointRun;
// `run.client_busy` when the point is worth judging by it (see CLIENT_LOAD_MIN_DURATION),
// else none.
std::optional<double> judged_client_busy(const PointRun& run);

// A measured point before reduction. Samples are in the order the requests finished.
struct PointRun {
  // One per request sent: one per prepared request, plus the later turns of each chat up to
  // the first turn that did not complete (the rest of that chat is not sent).
  std::vector<stream::RequestSample> samples;
  std::vector<SampleOrigin> origins;  // samples[i] came from origins[i]
  double duration_s = 1e-9;            // (end - start) in seconds, at least 1e-9
  stream::Clock::time_point start;             // just before the first request was started, or the
                                       // schedule's first instant when that was later
  stream::Clock::time_point end;               // just after the last request finished
  // How busy the client's busiest event-loop thread was while the requests ran (CPU time over
  // wall time, 0 ... 1): above about 0.8 the client may have delayed what it measured.
  double client_busy = 0.0;
  // The engine stopped answering: no byte of any response arrived for the idle window while
  // requests were in flight. The point was ended early; the requests not sent by then count as
  // first_token_timeout.
  bool engine_stopped = false;
  std::size_t unanswered = 0;  // with engine_stopped: requests in flight when it was found
};

// A closed loop: max(concurrency, 1) requests in flight, the next request (in list order)
// starting from the completion of the previous one, until the list is used up.
struct ClosedLoop {
  std::uint32_t concurrency = 1;
};

// An open loop: request i is due `offsets[i]` after the point's first instant (ascending, the
// first normally 0), with at most `max_in_flight` (at least 1) in flight. The offsets count from
// `first_instant` when given (a moment agreed with other clients; when it has passed, the
// requests already due go out at once, their lateness in their send lag), else from the moment
// the point starts. Request i is sent at its instant, never before; when `max_in_flight`
// requests are in flight, a due request waits for the next free slot, in list order, and is
// never dropped. Requests beyond the schedule's length are not sent. The first turn of each
// request keeps the schedule and carries its scheduled_ms, send_lag_ms and queue_wait_ms; a
// chat's later turns carry none.
struct Schedule {
  std::span<const std::chrono::nanoseconds> offsets;
  std::uint32_t max_in_flight = 1;
  std::optional<stream::Clock::time_point> first_instant = std::nullopt;
};

// How a point's requests are sent.
using LoadShape = std::variant<ClosedLoop, Schedule>;

// Sends the prepared requests in the given load shape until the list (or the schedule) is used
// up or the engine stops answering for `idle_timeout` (see PointRun::engine_stopped); the point
// then ends within another `idle_timeout`. The turns of a chat follow one another on the slot
// that started it; a turn that does not complete ends its chat. Blocks the calling thread, which
// must not be the client's loop thread (in an open loop it keeps the schedule). `requests` (and
// a schedule's offsets) must stay valid during the call. `progress`, when given, is counted up
// as requests finish.
PointRun run_prepared(client::HttpClient& client, std::span<const PreparedRequest> requests,
                      const LoadShape& shape,
                      std::chrono::nanoseconds idle_timeout = stream::IDLE_TIMEOUT,
                      PointProgress* progress = nullptr);

// The five warm-up prompts "Warmup request 0." .. "Warmup request 4.", each asking for
// WARMUP_MAX_TOKENS tokens.
std::vector<std::string> warmup_prompts();

// Sends the warm-up requests one after the other and discards their samples; a request that
// cannot be built is skipped. Each request waits at most `answer_limit` for the response head
// (then the usual windows). The first request that gets no first token in time ends the
// warm-up: further requests to an engine that does not answer would only wait as long again.
// Returns how long that request waited, or none when the warm-up ran to its end.
std::optional<std::chrono::nanoseconds> warmup(client::HttpClient& client, std::string_view base_url,
                                               std::string_view model, const corpus::Corpus& corpus,
                                               std::chrono::nanoseconds answer_limit);
// The same with the requests made by `build`.
std::optional<std::chrono::nanoseconds> warmup(client::HttpClient& client, const RequestBuilder& build,
                                               std::chrono::nanoseconds answer_limit);

}  // namespace tavrin::generator
