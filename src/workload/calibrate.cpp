// How many tokens the engine counts for the deterministic text, measured with its own usage
// counts: every OpenAI-compatible engine reports "usage"."prompt_tokens" at the end of a stream
// that asks for it, and that count includes whatever the endpoint adds (a chat template, a
// beginning-of-sequence token), which a separate tokenizer endpoint would leave out.

#include "suite/v2/rng.h"
#include "workload/readers.h"
#include "workload/workload.h"

namespace tavrin::workload {

namespace {

constexpr std::uint32_t kShortWords = 64;
constexpr std::uint32_t kLongWords = 1024;
constexpr double kMinPerWord = 0.5;
constexpr double kMaxPerWord = 8;
// Tokens an endpoint adds to a prompt (a chat template, special tokens) at most.
constexpr std::uint32_t kMaxOverhead = 32768;
constexpr std::uint32_t kCalibrationSalt = 0x63616c69u;  // "cali"

// The engine's count for a text of `n` words sent alone on the workload's endpoint.
Expected<std::uint32_t> count(client::HttpClient& client,
                              const generator::RequestBuilder& build, std::uint32_t n) {
  const std::string text =
      words(suite::v2::rng::index_mix(n, suite::v2::kSuiteSeed ^ kCalibrationSalt), n);
  Expected<generator::CompletionRequest> r = build(text, 1);
  if (!r) return r.take_error();
  const stream::RequestSample sample =
      client::stream_completion(client, r->url, r->body, std::nullopt, 1);
  if (!sample.prompt_tokens) {
    std::string why = sample.failure_reason
                          ? std::string(stream::failure_reason_name(*sample.failure_reason))
                          : std::string("no usage counts in the stream");
    if (sample.http_status) why += " (HTTP " + std::to_string(*sample.http_status) + ")";
    return BenchError::engine("prompt lengths cannot be sized: the calibration request of " +
                              std::to_string(n) + " words got no usage.prompt_tokens: " + why);
  }
  return *sample.prompt_tokens;
}

}  // namespace

Expected<TokenScale> calibrate(client::HttpClient& client,
                               const generator::RequestBuilder& build) {
  Expected<std::uint32_t> short_count = count(client, build, kShortWords);
  if (!short_count) return short_count.take_error();
  Expected<std::uint32_t> long_count = count(client, build, kLongWords);
  if (!long_count) return long_count.take_error();
  const double per_word = (static_cast<double>(*long_count) - *short_count) /
                          static_cast<double>(kLongWords - kShortWords);
  // A three-letter word is one token or a few, whatever the tokenizer; far outside that the
  // counts are not the prompt's (and would make prompts hundreds of times too long or short).
  const double overhead = *short_count - per_word * kShortWords;
  if (!(per_word >= kMinPerWord && per_word <= kMaxPerWord) || overhead > kMaxOverhead) {
    return BenchError::engine("prompt lengths cannot be sized: the engine counted " +
                              std::to_string(*short_count) + " tokens for " +
                              std::to_string(kShortWords) + " words and " +
                              std::to_string(*long_count) + " for " + std::to_string(kLongWords) +
                              " (usage.prompt_tokens): not 0.5 to 8 tokens a word, with at most " +
                              std::to_string(kMaxOverhead) + " added");
  }
  TokenScale scale;
  scale.per_word = per_word;
  scale.overhead = overhead;
  scale.source = "usage.prompt_tokens";
  return scale;
}

}  // namespace tavrin::workload
