// The timed traces: JSON Lines {"timestamp": MS, "input_length": N, "output_length": M,
// "hash_ids": [...]}. Each hash id stands for one block of tokens of deterministic text
// (TRACE_BLOCK_TOKENS, or the block-hash format's blockTokens), so requests whose ids share a
// leading run share that prefix. The block-hash format adds sessions: the lines of one
// "session_id" are the turns of one conversation, each sent its "delay" after the reply before.

#include <cmath>
#include <unordered_map>

#include "jsonval/jsonval.h"
#include "workload/readers.h"

namespace tavrin::workload {

namespace {

using Problem = std::optional<std::string>;

// The two salts keep the streams apart: hash id 5 and the tail of record 5 hand index_mix the same
// first number but different second ones.
constexpr std::uint32_t kBlockSalt = 0x626c6b73u;  // "blks"
constexpr std::uint32_t kTailSalt = 0x7461696cu;   // "tail"
// 2^24 is 16,777,216, well inside 32 bits, so the casts of input token counts to uint32 further
// down lose nothing.
constexpr std::uint64_t kMaxInputTokens = 1u << 24;

// The seed depends on the id alone, not on the line or the position, which is what gives equal ids
// equal text in different requests. XOR folds the two halves, so an id below 2^32 stays as it is.
std::uint32_t block_seed(std::uint64_t hash_id) {
  const auto folded = static_cast<std::uint32_t>(hash_id ^ (hash_id >> 32));
  return suite::v2::rng::index_mix(folded, suite::v2::kSuiteSeed ^ kBlockSalt);
}

// Returns nothing on success and the message on failure. simdjson carries a missing key's error
// through to get, so absent, negative, fractional and out-of-range values end in the same message.
Problem whole(simdjson::dom::object obj, const char* key, std::uint64_t lo, std::uint64_t hi,
              std::uint64_t& out) {
  if (obj[key].get_uint64().get(out) || out < lo || out > hi) {
    return std::string("\"") + key + "\" must be a whole number from " + std::to_string(lo) +
           " to " + std::to_string(hi);
  }
  return std::nullopt;
}

struct TraceLine {
  double timestamp = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::vector<std::uint64_t> hash_ids;
  std::string session;  // block-hash format: the session's id as written; empty: none
  std::optional<double> delay_ms;
};

// The block-hash format's "session_id" (a string or a whole number) and "delay" (ms).
Problem read_session(simdjson::dom::object obj, TraceLine& out) {
  const auto id = obj["session_id"];
  if (!id.error() && !id.is_null()) {
    std::string_view text;
    std::uint64_t number = 0;
    if (!id.get_string().get(text) && !text.empty()) {
      // The leading letter keeps the string "7" (s7) and the number 7 (n7) from joining one
      // session; the error for too many turns cuts it off again.
      out.session.assign("s").append(text);
    } else if (!id.get_uint64().get(number)) {
      out.session = "n" + std::to_string(number);
    } else {
      return std::string("\"session_id\" must be a non-empty string or a whole number");
    }
  }
  const auto delay = obj["delay"];
  if (delay.error() || delay.is_null()) return std::nullopt;
  double ms = 0;
  if (delay.get_double().get(ms) || !std::isfinite(ms) || ms < 0 || ms > MAX_TRACE_SPAN_MS) {
    return std::string("\"delay\" must be a number of milliseconds from 0 to ") +
           std::to_string(MAX_TRACE_SPAN_MS);
  }
  out.delay_ms = ms;
  return std::nullopt;
}

Problem read_line(simdjson::dom::element root, TraceLine& out) {
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return std::string("a line must be a JSON object");
  if (obj["timestamp"].get_double().get(out.timestamp) || !std::isfinite(out.timestamp) ||
      out.timestamp < 0) {
    return std::string("\"timestamp\" must be a number of milliseconds, 0 or more");
  }
  if (Problem p = whole(obj, "input_length", 1, kMaxInputTokens, out.input)) return p;
  if (Problem p = whole(obj, "output_length", 1, kMaxOutputTokens, out.output)) return p;
  const auto ids = obj["hash_ids"];
  if (ids.error() || ids.is_null()) return std::nullopt;
  simdjson::dom::array list;
  if (ids.get_array().get(list)) return std::string("\"hash_ids\" must be an array of whole numbers");
  for (simdjson::dom::element id : list) {
    std::uint64_t v = 0;
    if (id.get_uint64().get(v)) return std::string("\"hash_ids\" must be an array of whole numbers");
    out.hash_ids.push_back(v);
  }
  return std::nullopt;
}

// The prompt's plan: one segment per needed block, then unique text for what the ids do not
// cover.
std::vector<Segment> plan_of(const TraceLine& t, std::uint64_t line_index,
                             std::uint32_t block_tokens) {
  // With blocks of 512 tokens and an input of 1200, three ids give segments of 512, 512 and 176;
  // two ids give 512 and 512, then a tail of 176.
  std::vector<Segment> plan;
  std::uint64_t covered = 0;
  for (std::uint64_t id : t.hash_ids) {
    // Ids past the input's end are ignored. Without this stop each would add a segment of 0
    // tokens, which word_count still turns into one word.
    if (covered >= t.input) break;
    const std::uint64_t tokens = std::min<std::uint64_t>(block_tokens, t.input - covered);
    // A last block cut short begins with the same words as the full one, since its seed does not
    // include its length and words draws in order.
    plan.push_back({block_seed(id), static_cast<std::uint32_t>(tokens)});
    covered += tokens;
  }
  if (covered < t.input) {
    const auto seed = suite::v2::rng::index_mix(static_cast<std::uint32_t>(line_index),
                                                suite::v2::kSuiteSeed ^ kTailSalt);
    plan.push_back({seed, static_cast<std::uint32_t>(t.input - covered)});
  }
  return plan;
}

}  // namespace

Expected<ReadResult> read_trace(const Source& source, double time_scale) {
  return read_block_trace(source, time_scale, TRACE_BLOCK_TOKENS, false);
}

Expected<ReadResult> read_block_trace(const Source& source, double time_scale,
                                      std::uint32_t block_tokens, bool sessions) {
  const std::string& path = source.path;
  ReadResult out;
  // One parser serves every line and reuses its buffers, so an element dies at the next parse;
  // TraceLine copies out what has to last.
  simdjson::dom::parser parser;
  double first = 0;
  double last = 0;
  std::unordered_map<std::string, std::size_t> session_entry;  // a session's entry
  Status read = for_each_line(source, out.sha256, [&](std::string_view raw, std::uint64_t n) -> Status {
    const std::string_view line = jsonval::trim_unicode_space(raw);
    if (line.empty()) return ok_status();
    simdjson::dom::element root;
    if (const auto error = parser.parse(line.data(), line.size(), true).get(root)) {
      return at_line(path, n, json_problem(line, error));
    }
    TraceLine t;
    if (Problem p = read_line(root, t)) return at_line(path, n, *p);
    if (sessions) {
      if (Problem p = read_session(root.get_object().value_unsafe(), t)) {
        return at_line(path, n, *p);
      }
    }
    if (out.records == 0) first = t.timestamp;
    if (t.timestamp < last) return at_line(path, n, "\"timestamp\" goes back in time");
    last = t.timestamp;
    Turn turn;
    // out.records is still the number of records before this one, so tails are seeded from 0, 1, 2
    // and so on, with blank lines not counted.
    turn.plan = plan_of(t, out.records, block_tokens);
    turn.max_tokens = static_cast<std::uint32_t>(t.output);
    turn.input_tokens = static_cast<std::uint32_t>(t.input);
    turn.whole = sessions;
    turn.think_ms = t.delay_ms;
    ++out.records;
    if (!t.session.empty()) {
      // Records the index the new entry will get when it is pushed below. An index, unlike a
      // pointer, stays good when the vector grows.
      const auto [at, fresh] = session_entry.try_emplace(t.session, out.entries.size());
      if (!fresh) {
        Entry& e = out.entries[at->second];
        if (e.turns.size() >= MAX_SESSION_TURNS) {
          std::string what = "session ";
          what.append(t.session, 1).append(" has more than ");
          what.append(std::to_string(MAX_SESSION_TURNS)).append(" turns");
          return at_line(path, n, what);
        }
        // A later turn joins without an instant of its own: its timestamp has only been checked
        // for order, and its delay goes along as think_ms.
        e.turns.push_back(std::move(turn));
        return ok_status();
      }
    }
    Entry e;
    e.turns.push_back(std::move(turn));
    // With a first timestamp of 1000, one of 4000 and a time_scale of 0.5, the entry starts at
    // 1500 ms.
    e.at_ms = (t.timestamp - first) * time_scale;
    // Written as a negated <= so that a NaN is refused too.
    if (!(e.at_ms <= MAX_TRACE_SPAN_MS)) {
      return at_line(path, n, "\"timestamp\" is more than " +
                                  std::to_string(MAX_TRACE_SPAN_MS / 3'600'000) +
                                  " hours after the first (times timeScale): a trace is replayed "
                                  "within that");
    }
    out.entries.push_back(std::move(e));
    return ok_status();
  });
  if (!read) return read.take_error();
  if (out.records == 0) return BenchError::workload("no requests in " + path);
  // Lines that all belong to one session make a single entry and are refused here as well,
  // whatever their timestamps.
  if (out.entries.size() < 2 || out.entries.back().at_ms == out.entries.front().at_ms) {
    return BenchError::workload(path + ": the timestamps span no time, so the trace has no rate");
  }
  return out;
}

}  // namespace tavrin::workload
