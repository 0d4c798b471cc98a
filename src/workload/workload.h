// The workload of a run: what is sent, and the identity that names it. One kind is the shipped
// bench-v2 corpus, unchanged; the others are the user's own: a prompt file (JSON Lines), a
// conversation dataset (ShareGPT's JSON array), a timed trace, or synthetic prompts of chosen
// token lengths with shared prefixes and multi-turn chats. Whatever the kind, the phases see
// prepared requests, the identity and, for a trace, the instants at which its requests are due.
//
// Loading reads and checks everything, keeps at most a pool of entries (a larger file is
// sampled with the suite's seeded generator while it streams in) and never touches the
// network. Prompts of a chosen length in tokens are made of deterministic words; how many words
// make a token is measured on the engine (calibrate) before the first point.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "error/error.h"
#include "client/http_client.h"
#include "generator/point.h"
#include "generator/request.h"
#include "jsonval/jsonval.h"
#include "suite/v2/suite.h"

namespace tavrin::workload {

enum class Kind : std::uint8_t { Corpus, Jsonl, ShareGpt, Trace, Synthetic, Mooncake };

// "bench-v2", "jsonl", "sharegpt", "trace", "synthetic", "mooncake".
std::string_view kind_name(Kind kind);
// Whether the workload is a schedule of its own (its instants replayed as one rate point).
inline bool timed(Kind kind) { return kind == Kind::Trace || kind == Kind::Mooncake; }

// Entries a workload keeps at most: what one point can ask for (the suite's corpus size).
inline constexpr std::uint32_t POOL_SIZE = suite::v2::kCorpusConversations;
// User turns of one chat at most; also the stride of the synthetic texts' seeds.
inline constexpr std::uint32_t MAX_TURNS = 64;
// Bytes of one record of a file at most (a line of JSON Lines or of a trace, an element of a
// ShareGPT array), and so of one prompt read from a file: over a million tokens of text.
inline constexpr std::size_t MAX_RECORD_BYTES = std::size_t{16} << 20;
// Tokens a synthetic prompt (or prefix) may ask for at most, and all of a synthetic workload's
// prompts together: the texts made for them stay within memory.
inline constexpr std::uint32_t MAX_PROMPT_TOKENS = 1u << 20;
inline constexpr std::uint64_t MAX_SYNTHETIC_TOKENS = std::uint64_t{1} << 26;
// Longest span of a trace's instants (after its timeScale), ms: a week.
inline constexpr std::uint64_t MAX_TRACE_SPAN_MS = std::uint64_t{7} * 24 * 3'600'000;
// Tokens of one trace block: requests whose hash ids share a leading run share that prefix.
inline constexpr std::uint32_t TRACE_BLOCK_TOKENS = 512;
// A block-hash trace's blockTokens at most, and the turns of one of its sessions at most.
inline constexpr std::uint32_t MAX_BLOCK_TOKENS = 1u << 16;
inline constexpr std::uint32_t MAX_SESSION_TURNS = 4096;
// thinkTimeMs at most (an hour), and the tokens of one tool result at most.
inline constexpr double MAX_THINK_MS = 3'600'000;
inline constexpr std::uint32_t MAX_TOOL_TOKENS = 1u << 16;

// A length in tokens drawn from a normal distribution, rounded, then kept within [min, max];
// always the mean (rounded, within the bounds) when stddev is 0.
struct LengthDist {
  double mean = 0;
  double stddev = 0;
  std::uint32_t min = 1;
  std::uint32_t max = 0;
  bool operator==(const LengthDist&) const = default;
};

struct SyntheticSpec {
  LengthDist input;
  LengthDist output;
  std::uint32_t prefix_groups = 0;  // 0: no shared prefix
  std::uint32_t prefix_tokens = 0;
  std::uint32_t turns = 1;  // above 1: multi-turn chats
  std::uint32_t count = POOL_SIZE;
  std::uint32_t seed = suite::v2::kSuiteSeed;
  bool operator==(const SyntheticSpec&) const = default;
};

// The job's "workload" object, checked.
struct Spec {
  Kind kind = Kind::Corpus;
  std::string file;          // the path as given (the file kinds), relative to the working directory
  std::uint32_t turns = 1;   // sharegpt: user turns per chat (1: the first human turn only)
  double time_scale = 1.0;   // trace: instants are multiplied by it
  SyntheticSpec synthetic;   // synthetic only
  // The endpoint of every request; none: completions for prompts, chat for messages.
  std::optional<generator::Api> api;
  // The conversations' sessions: the pause between a reply and the next turn ("thinkTimeMs"),
  // the header that carries each conversation's id ("sessionHeader"; empty: none), the tool
  // results sent back ("toolResults": tokens and rounds; 0 rounds: none), and a block-hash
  // trace's tokens per hash id ("blockTokens").
  generator::ThinkTime think;
  std::string session_header;
  std::uint32_t tool_tokens = 0;
  std::uint32_t tool_rounds = 0;
  std::uint32_t block_tokens = TRACE_BLOCK_TOKENS;
  // The identity's params of the keys above that the job gave.
  jsonval::Json session_params = jsonval::Json::object();
};

// The "workload" member of the job text: none when absent or null. Errors (JobInvalid) name
// the field: "workload.synthetic.input.mean must be a number above 0".
Expected<std::optional<Spec>> read_spec(std::string_view job_text);

// Text of a chosen length, before the engine's scale is known: segments of deterministic word
// streams. The words of a segment are the first words of the stream of its seed, so two
// segments with the same seed share their leading words, whatever their lengths.
struct Segment {
  std::uint32_t seed = 0;
  std::uint32_t tokens = 0;
  bool shared = false;  // a prefix the workload asked several prompts to share
};

// One user turn: its text (given, or planned from segments), the output length and, when the
// workload chose it, the input length in tokens.
struct Turn {
  std::optional<std::string> text;  // none for a "messages" line (its messages hold the turn)
  std::vector<Segment> plan;        // the text to make, when `text` is none and this is set
  std::uint32_t max_tokens = 0;     // 0: the profile's fixed length
  std::uint32_t input_tokens = 0;   // asked length of this turn's text; 0: not chosen
  // A block-hash trace's turn: its text is the whole prompt, not added to a conversation, and
  // it goes `think_ms` after the reply before it (none: the workload's think time).
  bool whole = false;
  std::optional<double> think_ms;
};

// One entry: a single request, or a chat of several turns.
struct Entry {
  bool chat = false;                     // sent to /v1/chat/completions
  jsonval::Json lead = jsonval::Json::array();  // messages before the first turn's text
  std::vector<Turn> turns;               // at least one
  std::optional<suite::v2::ImageSpec> images;   // synthetic images with the first turn
  double at_ms = 0;                      // trace: the instant, from the first request's
};

// How many tokens the engine counts for n words of the deterministic text: per_word × n +
// overhead. Measured by calibrate; the identity scale (1 word a token) before that.
struct TokenScale {
  double per_word = 1.0;
  double overhead = 0.0;
  std::string source;  // "usage.prompt_tokens", or empty before calibration
};

// The turns' texts made for `scale`: each segment as the number of words that gives its tokens
// (the overhead taken from the turn's last segment, so shared leading segments stay shared).
std::string planned_text(const std::vector<Segment>& plan, const TokenScale& scale);
// The first n words of the stream of `seed`, each a three-letter word after a space.
std::string words(std::uint32_t seed, std::uint32_t n);

// The requests of a point over a corpus: its prompts, with its sampled output lengths or, when
// it has none, its profile's fixed length, each made by `build`.
std::vector<generator::PreparedRequest> prepare_corpus_point(const corpus::Corpus& corpus,
                                                             std::uint32_t num_prompts,
                                                             const generator::RequestBuilder& build,
                                                             generator::Share share = {});

class Workload {
 public:
  // The bench-v2 corpus as a workload: prepares exactly what the corpus always did.
  static Workload of_corpus(corpus::Corpus corpus);
  // A workload of the user's own; `profile` gives the output length where the source has none.
  static Expected<Workload> load(const Spec& spec, suite::v2::LoadProfile profile);

  Kind kind() const { return kind_; }
  // The result line's "bench_version": the corpus identity, or "<kind>:<profile>@<16 hex>".
  const std::string& bench_version() const { return bench_version_; }
  // The metrics blob's "workload" object. For the corpus exactly what it always was.
  jsonval::Json metrics_json(bool sampled) const;
  // The corpus of the bench-v2 kind; null for the others.
  const corpus::Corpus* corpus() const { return corpus_ ? &*corpus_ : nullptr; }
  // Entries kept (the corpus: its prompts).
  std::size_t size() const;
  // Whether some prompt's length was chosen in tokens, so calibrate has something to size.
  bool needs_scale() const;
  // Whether the requests are chats (the calibration measures the endpoint they use).
  bool chats() const;
  bool multi_turn() const;
  // Whether the prompts are meant to share no beginning: synthetic single-turn prompts with no
  // shared prefix asked for.
  bool distinct_prompts() const;
  // A trace's instants, ms after its first request, scaled; empty for the other kinds.
  std::vector<double> instants_ms() const;

  // Adds the job's own body fields and headers to every request (the headers are sent by the
  // client; here they only enter the identity). With any, the identity becomes
  // "custom:<identity>+request@<16 hex>" (a hash of the fields and the header names, never of
  // a header's value) and the metrics' "workload" gains a "request" object (the fields, the
  // header names, that hash): such a run never carries a plain identity.
  void set_request_extras(const jsonval::Json& fields,
                          const std::vector<std::pair<std::string, std::string>>& headers);
  // The endpoint of the requests.
  generator::Api api() const;

  // Sets the scale and makes the planned texts. Before the first prepare.
  void apply_scale(TokenScale scale);
  const std::optional<TokenScale>& scale() const { return scale_; }

  // Requests for a point of `num_prompts` requests (chat turns count one each): entries in
  // order from the first, cycled when there are fewer; a chat cut where the count is reached.
  // Synthetic entries (once sized) instead go on from the entry after the last one prepared,
  // and each round through them draws new words of the same lengths (shared prefixes kept):
  // the run's requests, in order, are the same in every run of the workload, and none repeats.
  // With `share`, only that share of the list is kept (see generator::Share); an entry cycled
  // again shares its body with its earlier request.
  std::vector<generator::PreparedRequest> prepare(std::string_view base_url,
                                                  std::string_view model,
                                                  std::uint32_t num_prompts,
                                                  generator::Share share = {}) const;
  // The request for a plain prompt on this workload's endpoint (the warm-up's prompts).
  generator::RequestBuilder builder(std::string_view base_url, std::string_view model) const;
  // The probe's request: the corpus's probe prompt, else the first entry's first turn with its
  // user text led by "Probe request. " (never a prompt the run measures).
  Expected<generator::CompletionRequest> probe_request(std::string_view base_url,
                                                       std::string_view model,
                                                       std::uint32_t max_tokens) const;
  // Whether requests carry images (the probe reads an image refusal as "unavailable").
  bool images() const;

 private:
  Workload() = default;
  Expected<generator::CompletionRequest> first_turn(const Entry& entry, std::string_view base_url,
                                                    std::string_view model,
                                                    std::uint32_t max_tokens) const;
  // The request as this workload sends it: on its API, with the job's fields.
  generator::CompletionRequest finish(generator::CompletionRequest r,
                                      std::string_view base_url) const;
  bool plain_corpus() const { return corpus_ && !responses_ && !messages_ && request_fields_.empty(); }
  // A synthetic entry as sent on its round-th pass (1 and on), made for the scale.
  Entry entry_of_round(const Entry& entry, std::uint32_t round) const;

  Kind kind_ = Kind::Corpus;
  std::optional<corpus::Corpus> corpus_;
  std::vector<Entry> entries_;
  std::string bench_version_;
  jsonval::Json identity_ = jsonval::Json::object();
  std::uint32_t fixed_output_ = 0;
  std::optional<TokenScale> scale_;
  bool responses_ = false;  // sent to the Responses API
  bool messages_ = false;   // sent to the Messages API
  jsonval::Json request_fields_ = jsonval::Json::object();
  jsonval::Json request_identity_;  // null without extras
  std::shared_ptr<std::atomic<std::uint64_t>> image_counter_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Synthetic entries handed out so far (see prepare).
  std::shared_ptr<std::atomic<std::uint64_t>> next_entry_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Sessions: the seed their ids derive from, the points prepared so far (each point's
  // conversations get ids of their own), the think time, the header, the tool results.
  std::uint32_t seed_ = suite::v2::kSuiteSeed;
  std::shared_ptr<std::atomic<std::uint64_t>> prepared_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  generator::ThinkTime think_;
  std::string session_header_;
  std::uint32_t tool_tokens_ = 0;
  std::uint32_t tool_rounds_ = 0;
  std::shared_ptr<generator::ToolResults> tools_;
  bool sessions() const;
  std::shared_ptr<generator::ChatTurns> later_turns(const Entry& e, std::uint32_t turns,
                                                    generator::CompletionRequest& first,
                                                    std::string_view base_url,
                                                    std::string_view model) const;

  friend struct Loader;
};

// What a measured point can tell about a workload of the user's own, as members to add to its
// statistics (an empty object when there is nothing):
// - "input_tokens", when the workload chose prompt lengths and the engine counted them: over the
//   first turns whose usage counts came back, {"requests", "asked_mean", "counted_mean",
//   "error_pct_mean" (signed), "error_pct_max" (largest absolute)}; errors in percent of the
//   asked length;
// - "turns", for multi-turn chats: per turn (1 for the first) {"turn", "requests",
//   "completed", "ttft_mean_ms", "ttft_p50_ms", "ttft_p99_ms", "prompt_tokens_mean"}.
// - "sessions", for a workload of conversations (turns, tool results, a session header or
//   think time): {"sessions" (conversations planned), "sessions_completed" (every user turn
//   done), "turns_completed" (user turns whose requests, tool rounds included, all completed),
//   "think_ms_total", "think_ms_mean" (the pauses before later requests, kept out of every
//   latency), "ttft_first_p50_ms", "ttft_first_p99_ms" (conversations' first requests),
//   "ttft_later_p50_ms", "ttft_later_p99_ms" (every later request: turns and tool rounds)} and,
//   when tool calls are answered, "agent_turns", "agent_turn_p50_ms", "agent_turn_p99_ms" (the
//   user's message to the final answer, pauses left out).
// `run` must come from `requests`.
jsonval::Json point_figures(std::span<const generator::PreparedRequest> requests,
                            const generator::PointRun& run);

// Sizes the deterministic text on the engine: two requests of 64 and 1024 words made by
// `build` (the workload's builder: its endpoint and fields), each asking for one token, and their "usage"."prompt_tokens". Errors
// (Engine kind) when the engine reports no usage counts.
Expected<TokenScale> calibrate(client::HttpClient& client,
                               const generator::RequestBuilder& build);

}  // namespace tavrin::workload
