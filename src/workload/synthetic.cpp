// Deterministic text and the synthesis of chosen lengths, shared prefixes and conversations.
// Pure: everything follows from the arguments and the seeds.

#include <array>
#include <cmath>

#include "workload/readers.h"

namespace tavrin::workload {

namespace {

// Common three-letter English words. After a space each is one token in the usual tokenizers
// (and four characters, one token by the rule of four characters a token), so a text of n of
// them is close to n tokens with little spread from text to text.
constexpr std::array<std::string_view, 64> kWords = {
    "the", "and", "for", "are", "but", "not", "you", "all", "any", "can", "had", "her", "was",
    "one", "our", "out", "day", "get", "has", "him", "his", "how", "man", "new", "now", "old",
    "see", "two", "way", "who", "boy", "did", "its", "let", "put", "say", "she", "too", "use",
    "act", "add", "age", "ago", "air", "arm", "art", "ask", "bad", "bag", "bed", "big", "box",
    "bus", "buy", "car", "cat", "cut", "dog", "eat", "end", "eye", "far", "few", "fly"};

constexpr std::uint32_t kPrefixSalt = 0x70726566u;  // "pref"
constexpr std::uint32_t kBodySalt = 0x626f6479u;    // "body"
constexpr std::uint32_t kRoundSalt = 0x726f756eu;   // "roun"
constexpr double kTwoPi = 6.283185307179586;

// A bijective mix of 32 bits (MurmurHash3's finaliser): nearby inputs give unrelated outputs.
constexpr std::uint32_t mix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// The seed of the words of (seed, length in tokens, index): a change of any one of them gives
// another word stream, so that no text of one length or index begins as another's does.
std::uint32_t text_seed(std::uint32_t seed, std::uint32_t salt, std::uint32_t tokens,
                        std::uint32_t index) {
  return mix32(mix32(mix32(seed ^ salt) ^ tokens) + index);
}

std::uint32_t prefix_seed(std::uint32_t group, std::uint32_t tokens, std::uint32_t seed) {
  return text_seed(seed, kPrefixSalt, tokens, group);
}

std::uint32_t body_seed(std::uint32_t entry, std::uint32_t turn, std::uint32_t tokens,
                        std::uint32_t seed) {
  return text_seed(seed, kBodySalt, tokens, entry * MAX_TURNS + turn);
}

// Words for `tokens` tokens at `scale`, at least one.
std::uint32_t word_count(double tokens, const TokenScale& scale) {
  const double per_word = scale.per_word > 0 ? scale.per_word : 1.0;
  const double n = std::round(tokens / per_word);
  return n < 1 ? 1u : static_cast<std::uint32_t>(std::min(n, 4294967295.0));
}

jsonval::Json dist_json(const LengthDist& d) {
  return {{"max", d.max}, {"mean", d.mean}, {"min", d.min}, {"stddev", d.stddev}};
}

}  // namespace

std::string words(std::uint32_t seed, std::uint32_t n) {
  suite::v2::rng::Mulberry32 rng(seed);
  std::string text;
  text.reserve(static_cast<std::size_t>(n) * 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    text.push_back(' ');
    text.append(kWords[static_cast<std::size_t>(rng.next() * kWords.size())]);
  }
  return text;
}

std::string planned_text(const std::vector<Segment>& plan, const TokenScale& scale) {
  std::string text;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    double tokens = plan[k].tokens;
    if (k + 1 == plan.size()) tokens -= scale.overhead;
    text += words(plan[k].seed, word_count(tokens, scale));
  }
  return text;
}

std::uint32_t draw_length(const LengthDist& d, suite::v2::rng::Mulberry32& rng) {
  const double u1 = rng.next();
  const double u2 = rng.next();
  double v = d.mean;
  if (d.stddev > 0) v += d.stddev * std::cos(kTwoPi * u2) * std::sqrt(std::log(1.0 - u1) * -2.0);
  v = std::round(v);
  if (v < d.min) return d.min;
  if (v > d.max) return d.max;
  return static_cast<std::uint32_t>(v);
}

std::vector<Segment> plan_of_round(std::vector<Segment> plan, std::uint32_t round) {
  if (round == 0) return plan;
  for (Segment& s : plan) {
    if (!s.shared) s.seed = mix32(mix32(s.seed ^ kRoundSalt) + round);
  }
  return plan;
}

std::vector<Entry> synthesize(const SyntheticSpec& spec) {
  suite::v2::rng::Mulberry32 rng(spec.seed);
  std::vector<Entry> out;
  out.reserve(spec.count);
  for (std::uint32_t i = 0; i < spec.count; ++i) {
    Entry e;
    e.chat = spec.turns > 1;
    for (std::uint32_t t = 0; t < spec.turns; ++t) {
      Turn turn;
      turn.input_tokens = draw_length(spec.input, rng);
      turn.max_tokens = draw_length(spec.output, rng);
      if (t == 0 && spec.prefix_groups > 0) {
        // Checked when read: the prefix is shorter than any input.
        const std::uint32_t body = turn.input_tokens - spec.prefix_tokens;
        turn.plan.push_back(
            {prefix_seed(i % spec.prefix_groups, spec.prefix_tokens, spec.seed), spec.prefix_tokens,
             true});
        turn.plan.push_back({body_seed(i, t, turn.input_tokens, spec.seed), body});
      } else {
        turn.plan.push_back({body_seed(i, t, turn.input_tokens, spec.seed), turn.input_tokens});
      }
      e.turns.push_back(std::move(turn));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string canonical(const SyntheticSpec& spec) {
  jsonval::Json prefix = nullptr;
  if (spec.prefix_groups > 0) {
    prefix = {{"groups", spec.prefix_groups}, {"tokens", spec.prefix_tokens}};
  }
  return jsonval::dump_compact({{"count", spec.count},
                                {"input", dist_json(spec.input)},
                                {"output", dist_json(spec.output)},
                                {"prefix", std::move(prefix)},
                                {"seed", spec.seed},
                                {"turns", spec.turns}});
}

}  // namespace tavrin::workload
