// The timed trace: JSON Lines {"timestamp": MS, "input_length": N, "output_length": M,
// "hash_ids": [...]}. Each hash id stands for one block of TRACE_BLOCK_TOKENS tokens of
// deterministic text, so requests whose ids share a leading run share that prefix.

#include <cmath>

#include "jsonval/jsonval.h"
#include "workload/readers.h"

namespace tavrin::workload {

namespace {

using Problem = std::optional<std::string>;

constexpr std::uint32_t kBlockSalt = 0x626c6b73u;  // "blks"
constexpr std::uint32_t kTailSalt = 0x7461696cu;   // "tail"
constexpr std::uint64_t kMaxInputTokens = 1u << 24;

std::uint32_t block_seed(std::uint64_t hash_id) {
  const auto folded = static_cast<std::uint32_t>(hash_id ^ (hash_id >> 32));
  return suite::v2::rng::index_mix(folded, suite::v2::kSuiteSeed ^ kBlockSalt);
}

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
};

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
std::vector<Segment> plan_of(const TraceLine& t, std::uint64_t line_index) {
  std::vector<Segment> plan;
  std::uint64_t covered = 0;
  for (std::uint64_t id : t.hash_ids) {
    if (covered >= t.input) break;
    const std::uint64_t tokens = std::min<std::uint64_t>(TRACE_BLOCK_TOKENS, t.input - covered);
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
  const std::string& path = source.path;
  ReadResult out;
  simdjson::dom::parser parser;
  double first = 0;
  double last = 0;
  Status read = for_each_line(source, out.sha256, [&](std::string_view raw, std::uint64_t n) -> Status {
    const std::string_view line = jsonval::trim_unicode_space(raw);
    if (line.empty()) return ok_status();
    simdjson::dom::element root;
    if (const auto error = parser.parse(line.data(), line.size(), true).get(root)) {
      return at_line(path, n, json_problem(line, error));
    }
    TraceLine t;
    if (Problem p = read_line(root, t)) return at_line(path, n, *p);
    if (out.records == 0) first = t.timestamp;
    if (t.timestamp < last) return at_line(path, n, "\"timestamp\" goes back in time");
    last = t.timestamp;
    Entry e;
    Turn turn;
    turn.plan = plan_of(t, out.records);
    turn.max_tokens = static_cast<std::uint32_t>(t.output);
    turn.input_tokens = static_cast<std::uint32_t>(t.input);
    e.turns.push_back(std::move(turn));
    e.at_ms = (t.timestamp - first) * time_scale;
    if (!(e.at_ms <= MAX_TRACE_SPAN_MS)) {
      return at_line(path, n, "\"timestamp\" is more than " +
                                  std::to_string(MAX_TRACE_SPAN_MS / 3'600'000) +
                                  " hours after the first (times timeScale): a trace is replayed "
                                  "within that");
    }
    out.entries.push_back(std::move(e));
    ++out.records;
    return ok_status();
  });
  if (!read) return read.take_error();
  if (out.records == 0) return BenchError::workload("no requests in " + path);
  if (last == first) {
    return BenchError::workload(path + ": the timestamps span no time, so the trace has no rate");
  }
  return out;
}

}  // namespace tavrin::workload
