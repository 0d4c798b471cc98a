// The job's "workload" object, read and checked field by field.

#include <algorithm>
#include <cmath>
#include <cctype>
#include <limits>

#include "workload/workload.h"

namespace tavrin::workload {

namespace {

using jsonval::Json;

// Largest length in tokens a synthetic workload may ask for (a prompt, a prefix, an output).
constexpr double kMaxTokens = MAX_PROMPT_TOKENS;
constexpr std::uint32_t kMaxPrefixGroups = 1u << 16;

BenchError invalid(const std::string& field, const std::string& what) {
  return BenchError::job_invalid(field + " " + what);
}

// A member that must be an object (or absent: `required` says whether that is an error).
Expected<const Json*> object_member(const Json& parent, const char* key, const std::string& field,
                                    bool required) {
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) {
    if (required) return invalid(field, "is required");
    // An absent optional object is a success that holds a null pointer, so callers test the
    // Expected first and then the pointer.
    return static_cast<const Json*>(nullptr);
  }
  if (!it->is_object()) return invalid(field, "must be an object");
  // The pointer leads into parent, which must outlive its use.
  return &*it;
}

// A whole number within [lo, hi]; `fallback` when absent or null.
Expected<std::uint32_t> count_member(const Json& parent, const char* key, const std::string& field,
                                     std::uint32_t lo, std::uint32_t hi,
                                     std::optional<std::uint32_t> fallback) {
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) {
    if (fallback) return *fallback;
    return invalid(field, "is required");
  }
  const std::string range = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  // A number written with a fraction or exponent is stored as floating point, so 5.0 is refused
  // here although its value is whole.
  if (!it->is_number_integer()) return invalid(field, "must be " + range);
  // The parser stores non-negative integers as unsigned. Reading them as such matters for huge
  // values: 18446744073709551615 taken as a signed 64-bit number would be -1. Once v is within hi,
  // the cast to 32 bits loses nothing.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v < lo || v > hi) return invalid(field, "must be " + range);
    return static_cast<std::uint32_t>(v);
  }
  // Negative numbers land here. The bounds are widened to signed 64 bits so that -1 compares as
  // below 0 instead of turning into a large unsigned value.
  const auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(lo) || v > static_cast<std::int64_t>(hi)) {
    return invalid(field, "must be " + range);
  }
  return static_cast<std::uint32_t>(v);
}

// A finite number within [lo, hi]; `fallback` when absent or null.
Expected<double> number_member(const Json& parent, const char* key, const std::string& field,
                               double lo, double hi, std::optional<double> fallback) {
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) {
    if (fallback) return *fallback;
    return invalid(field, "is required");
  }
  // The type test must come first, because get<double>() throws on a value that is not a number.
  // Both ends of the range are accepted.
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < lo ||
      it->get<double>() > hi) {
    std::string range = lo == 0 ? "a number from 0" : "a number from " + jsonval::dump_compact(lo);
    return invalid(field, "must be " + range + " to " + jsonval::dump_compact(hi));
  }
  return it->get<double>();
}

// Turns a misspelled key into an error that names it, where the readers of optional members would
// quietly use their fallback. An unknown key is refused even when its value is null.
Status only_keys(const Json& object, std::initializer_list<const char*> keys,
                 const std::string& field) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) return invalid(field + "." + key, "is not a known field");
  }
  return ok_status();
}

// Only "mean" has to be given. Without the others the spread is 0 and the limits run from 1 to
// kMaxTokens, so {"mean": 200} is a complete length.
Expected<LengthDist> length_member(const Json& parent, const char* key, const std::string& field) {
  Expected<const Json*> obj = object_member(parent, key, field, true);
  if (!obj) return obj.take_error();
  const Json& o = **obj;
  if (Status s = only_keys(o, {"mean", "stddev", "min", "max"}, field); !s) return s.take_error();
  LengthDist d;
  Expected<double> mean = number_member(o, "mean", field + ".mean", 1, kMaxTokens, std::nullopt);
  if (!mean) return mean.take_error();
  Expected<double> sd = number_member(o, "stddev", field + ".stddev", 0, kMaxTokens, 0.0);
  if (!sd) return sd.take_error();
  const auto top = static_cast<std::uint32_t>(kMaxTokens);
  Expected<std::uint32_t> lo = count_member(o, "min", field + ".min", 1, top, 1u);
  if (!lo) return lo.take_error();
  Expected<std::uint32_t> hi = count_member(o, "max", field + ".max", 1, top, top);
  if (!hi) return hi.take_error();
  // Equal limits pass and pin the length to one value. Each limit was already checked alone, so
  // only their order is left to test.
  if (*lo > *hi) return invalid(field + ".min", "must not be above " + field + ".max");
  d.mean = *mean;
  d.stddev = *sd;
  d.min = *lo;
  d.max = *hi;
  return d;
}

Expected<SyntheticSpec> synthetic_spec(const Json& o) {
  const std::string f = "workload.synthetic";
  if (Status s = only_keys(o, {"input", "output", "prefix", "turns", "count", "seed"}, f); !s) {
    return s.take_error();
  }
  SyntheticSpec spec;
  Expected<LengthDist> input = length_member(o, "input", f + ".input");
  if (!input) return input.take_error();
  Expected<LengthDist> output = length_member(o, "output", f + ".output");
  if (!output) return output.take_error();
  spec.input = *input;
  spec.output = *output;
  Expected<std::uint32_t> turns = count_member(o, "turns", f + ".turns", 1, MAX_TURNS, 1u);
  if (!turns) return turns.take_error();
  // The fallback is also the upper limit: a job that gives no count gets the largest pool allowed.
  Expected<std::uint32_t> count = count_member(o, "count", f + ".count", 1, POOL_SIZE, POOL_SIZE);
  if (!count) return count.take_error();
  Expected<std::uint32_t> seed = count_member(o, "seed", f + ".seed", 0,
                                              std::numeric_limits<std::uint32_t>::max(),
                                              suite::v2::kSuiteSeed);
  if (!seed) return seed.take_error();
  spec.turns = *turns;
  spec.count = *count;
  spec.seed = *seed;
  Expected<const Json*> prefix = object_member(o, "prefix", f + ".prefix", false);
  if (!prefix) return prefix.take_error();
  if (*prefix != nullptr) {
    const Json& p = **prefix;
    if (Status s = only_keys(p, {"groups", "tokens"}, f + ".prefix"); !s) return s.take_error();
    Expected<std::uint32_t> groups =
        count_member(p, "groups", f + ".prefix.groups", 1, kMaxPrefixGroups, std::nullopt);
    if (!groups) return groups.take_error();
    Expected<std::uint32_t> tokens = count_member(p, "tokens", f + ".prefix.tokens", 1,
                                                  static_cast<std::uint32_t>(kMaxTokens),
                                                  std::nullopt);
    if (!tokens) return tokens.take_error();
    // A prompt is its prefix and more: without a minimum of its own, the input length starts
    // just above the prefix.
    const bool min_given = o["input"].contains("min") && !o["input"]["min"].is_null();
    // With a prefix of 100 tokens and no minimum given, the minimum becomes 101. The test against
    // max keeps min from passing max; when the prefix is too long for that, min stays at 1 and the
    // next check reports the error.
    if (!min_given && *tokens < spec.input.max) spec.input.min = std::max(spec.input.min, *tokens + 1);
    // Also catches a minimum the job gave itself: a prefix of 100 with a min of 100 fails, since
    // no token would be left after the prefix.
    if (*tokens >= spec.input.min) {
      return invalid(f + ".prefix.tokens",
                     "must be below " + f + ".input.min (a prompt is its prefix and more)");
    }
    spec.prefix_groups = *groups;
    spec.prefix_tokens = *tokens;
  }
  return spec;
}

// An HTTP field name: one or more token characters.
bool is_token(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  // An empty name fails explicitly, as all_of is true for an empty range. Spaces, colons, line
  // breaks and non-ASCII bytes are outside the set, so an accepted name cannot break up a header
  // line.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// HTTP header names ignore case, so "content-type" must match "Content-Type". The casts are needed
// because tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "thinkTimeMs": a number (every pause that long) or {"mean", "process"}.
Status think_member(const Json& o, Spec& spec) {
  const auto it = o.find("thinkTimeMs");
  if (it == o.end() || it->is_null()) return ok_status();
  const std::string f = "workload.thinkTimeMs";
  if (it->is_number()) {
    Expected<double> ms = number_member(o, "thinkTimeMs", f, 0, MAX_THINK_MS, std::nullopt);
    if (!ms) return ms.take_error();
    spec.think.mean_ms = *ms;
    // The plain number is recorded as the job wrote it; the object form below is rebuilt with its
    // process filled in, so {"mean": 500} is recorded with "process": "constant".
    spec.session_params["thinkTimeMs"] = *it;
    return ok_status();
  }
  if (!it->is_object()) {
    return invalid(f, "must be a number of ms or an object {\"mean\", \"process\"}");
  }
  if (Status s = only_keys(*it, {"mean", "process"}, f); !s) return s;
  Expected<double> mean = number_member(*it, "mean", f + ".mean", 0, MAX_THINK_MS, std::nullopt);
  if (!mean) return mean.take_error();
  const auto process = it->find("process");
  std::string name = "constant";
  if (process != it->end() && !process->is_null()) {
    // The string test guards get_ref, which throws on another type. An absent or null process
    // skips this block and stays "constant".
    if (!process->is_string() ||
        (process->get_ref<const std::string&>() != "constant" &&
         process->get_ref<const std::string&>() != "exponential")) {
      return invalid(f + ".process", "must be \"constant\" or \"exponential\"");
    }
    name = process->get<std::string>();
  }
  spec.think.mean_ms = *mean;
  spec.think.exponential = name == "exponential";
  spec.session_params["thinkTimeMs"] = Json{{"mean", *mean}, {"process", name}};
  return ok_status();
}

// "sessionHeader": a header name the harness does not set, nor the job's requestHeaders.
Status header_member(const Json& o, const Json& job, Spec& spec) {
  const auto it = o.find("sessionHeader");
  if (it == o.end() || it->is_null()) return ok_status();
  const std::string f = "workload.sessionHeader";
  if (!it->is_string() || !is_token(it->get_ref<const std::string&>())) {
    return invalid(f, "must be an HTTP header name");
  }
  const std::string& name = it->get_ref<const std::string&>();
  // Compared without regard to case, so "host" is refused like "Host". Otherwise a request could
  // carry the same header twice, with two values.
  for (std::string_view owned : {"Authorization", "Content-Type", "Content-Length", "Host",
                                 "Transfer-Encoding", "Connection", "User-Agent"}) {
    if (same_name(name, owned)) return invalid(f, "names a header the harness sets: " + name);
  }
  const auto given = job.find("requestHeaders");
  // A requestHeaders that is not an object is passed over here, not reported.
  if (given != job.end() && given->is_object()) {
    for (const auto& [other, value] : given->items()) {
      if (same_name(name, other)) return invalid(f, "is also in requestHeaders: " + other);
    }
  }
  spec.session_header = name;
  spec.session_params["sessionHeader"] = name;
  return ok_status();
}

// "toolResults": {"tokens": N, "rounds": R}.
Status tools_member(const Json& o, Spec& spec) {
  Expected<const Json*> tools = object_member(o, "toolResults", "workload.toolResults", false);
  if (!tools) return tools.take_error();
  // Returns before the spec is touched. When the object is present, rounds is at least 1, which is
  // what lets session_keys test tool_rounds > 0 for its presence.
  if (*tools == nullptr) return ok_status();
  const std::string f = "workload.toolResults";
  if (Status s = only_keys(**tools, {"tokens", "rounds"}, f); !s) return s;
  Expected<std::uint32_t> tokens =
      count_member(**tools, "tokens", f + ".tokens", 1, MAX_TOOL_TOKENS, std::nullopt);
  if (!tokens) return tokens.take_error();
  Expected<std::uint32_t> rounds = count_member(**tools, "rounds", f + ".rounds", 1, MAX_TURNS, 1u);
  if (!rounds) return rounds.take_error();
  spec.tool_tokens = *tokens;
  spec.tool_rounds = *rounds;
  spec.session_params["toolResults"] = Json{{"rounds", *rounds}, {"tokens", *tokens}};
  return ok_status();
}

// The session keys, and where they apply: think time needs turns; tool results need a chat.
Status session_keys(const Json& o, const Json& job, Spec& spec) {
  // The caller must have set kind, api and the turn counts already. The three readers run before
  // the checks below because those depend on tool_rounds, which tools_member fills in.
  if (Status s = think_member(o, spec); !s) return s;
  if (Status s = header_member(o, job, spec); !s) return s;
  if (Status s = tools_member(o, spec); !s) return s;
  const bool timed_kind = timed(spec.kind);
  if (spec.tool_rounds > 0) {
    if (timed_kind) {
      return invalid("workload.toolResults",
                     "does not apply to a trace: it sends the trace's own prompts");
    }
    // Only an API the job named can conflict; when none was chosen, this check lets the spec
    // through.
    if (spec.api && *spec.api != generator::Api::Chat) {
      return invalid("workload.toolResults", "needs the chat API (workload.api \"chat\")");
    }
  }
  // The synthetic form keeps its turns inside its own object, so spec.turns says nothing for that
  // kind.
  const std::uint32_t turns = spec.kind == Kind::Synthetic ? spec.synthetic.turns : spec.turns;
  // One turn with tool rounds still has pauses to time, and a mooncake trace qualifies by its kind
  // alone. A thinkTimeMs of 0 is held to the same rule; null counts as absent.
  const bool has_turns = turns > 1 || spec.tool_rounds > 0 || spec.kind == Kind::Mooncake;
  if (o.contains("thinkTimeMs") && !o["thinkTimeMs"].is_null() && !has_turns) {
    return invalid("workload.thinkTimeMs",
                   "applies to a workload with turns (turns above 1, toolResults, or the mooncake "
                   "format)");
  }
  return ok_status();
}

Expected<Spec> file_spec(const Json& o) {
  const std::string f = "workload";
  Spec spec;
  // The caller must have checked that "file" exists: operator[] on a const object has no defined
  // result for a missing key.
  const Json& file = o["file"];
  if (!file.is_string() || file.get_ref<const std::string&>().empty()) {
    return invalid(f + ".file", "must be a non-empty path");
  }
  spec.file = file.get<std::string>();
  const auto format = o.find("format");
  // There is no default format and none is guessed from the path, so absent and null are errors
  // too.
  if (format == o.end() || !format->is_string()) {
    return invalid(f + ".format", "must be \"jsonl\", \"sharegpt\", \"trace\" or \"mooncake\"");
  }
  const std::string& name = format->get_ref<const std::string&>();
  if (name == "jsonl") {
    spec.kind = Kind::Jsonl;
  } else if (name == "sharegpt") {
    spec.kind = Kind::ShareGpt;
  } else if (name == "trace") {
    spec.kind = Kind::Trace;
  } else if (name == "mooncake") {
    spec.kind = Kind::Mooncake;
  } else {
    return invalid(f + ".format",
                   "must be \"jsonl\", \"sharegpt\", \"trace\" or \"mooncake\", not \"" + name +
                       "\"");
  }
  if (Status s = only_keys(o, {"file", "format", "turns", "timeScale", "api", "thinkTimeMs",
                               "sessionHeader", "toolResults", "blockTokens"},
                           f);
      !s) {
    return s.take_error();
  }
  // Tests presence, not value: even "blockTokens": null is refused for another format, although
  // count_member would read it as absent. The turns and timeScale checks below work the same way.
  if (o.contains("blockTokens") && spec.kind != Kind::Mooncake) {
    return invalid(f + ".blockTokens", "applies to the mooncake format only");
  }
  Expected<std::uint32_t> block = count_member(o, "blockTokens", f + ".blockTokens", 1,
                                               MAX_BLOCK_TOKENS, TRACE_BLOCK_TOKENS);
  if (!block) return block.take_error();
  spec.block_tokens = *block;
  // The value in force is recorded, the fallback included, so a mooncake spec states its block
  // size even when the job did not. Other kinds hold the fallback in block_tokens but do not
  // record it.
  if (spec.kind == Kind::Mooncake) spec.session_params["blockTokens"] = *block;
  if (o.contains("turns") && spec.kind != Kind::ShareGpt) {
    return invalid(f + ".turns", "applies to the sharegpt format only");
  }
  if (o.contains("timeScale") && !timed(spec.kind)) {
    return invalid(f + ".timeScale", "applies to the trace and mooncake formats only");
  }
  // After the check above, only the sharegpt format can get a value other than 1 here.
  Expected<std::uint32_t> turns = count_member(o, "turns", f + ".turns", 1, MAX_TURNS, 1u);
  if (!turns) return turns.take_error();
  Expected<double> scale = number_member(o, "timeScale", f + ".timeScale", 0, 1e6, 1.0);
  if (!scale) return scale.take_error();
  // number_member includes its lower end, so 0 gets through it and has to be refused separately.
  if (!(*scale > 0)) return invalid(f + ".timeScale", "must be above 0");
  spec.turns = *turns;
  spec.time_scale = *scale;
  return spec;
}

// The endpoint every request goes to, when the workload chooses it.
Expected<std::optional<generator::Api>> api_member(const Json& o) {
  const auto it = o.find("api");
  // An empty optional is a success: the workload leaves the choice of endpoint open. An unknown
  // name is an error instead, reported with the text the job gave.
  if (it == o.end() || it->is_null()) return std::optional<generator::Api>{};
  const std::string must = "must be \"completions\", \"chat\", \"responses\" or \"messages\"";
  if (!it->is_string()) return invalid("workload.api", must);
  const std::optional<generator::Api> api = generator::parse_api(it->get_ref<const std::string&>());
  if (!api) return invalid("workload.api", must + ", not \"" + it->get<std::string>() + "\"");
  return api;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Corpus:
      return suite::v2::kSuite;
    case Kind::Jsonl:
      return "jsonl";
    case Kind::ShareGpt:
      return "sharegpt";
    case Kind::Trace:
      return "trace";
    case Kind::Synthetic:
      return "synthetic";
    case Kind::Mooncake:
      return "mooncake";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "unknown";
}

// There are three outcomes: an error for a workload that is present but wrong, an empty optional
// when there is none, and otherwise a checked Spec. The parse is told not to throw; bad JSON gives
// a discarded value, which is not an object.
Expected<std::optional<Spec>> read_spec(std::string_view job_text) {
  // A text that is not one JSON object has no workload: the job reader says what is wrong.
  const Json job = Json::parse(job_text, nullptr, false);
  if (!job.is_object()) return std::optional<Spec>{};
  const auto it = job.find("workload");
  if (it == job.end() || it->is_null()) return std::optional<Spec>{};
  const Json& o = *it;
  if (!o.is_object()) return invalid("workload", "must be an object");
  const bool has_file = o.contains("file");
  const bool has_synthetic = o.contains("synthetic");
  // Equal flags mean both or neither. A null member still counts as present, so "file": null
  // beside "synthetic" is refused.
  if (has_file == has_synthetic) {
    return invalid("workload", "must name either a \"file\" (with its \"format\") or \"synthetic\"");
  }
  Expected<std::optional<generator::Api>> api = api_member(o);
  if (!api) return api.take_error();
  if (has_file) {
    Expected<Spec> spec = file_spec(o);
    if (!spec) return spec.take_error();
    // Must come before session_keys, which checks toolResults against the API.
    spec->api = *api;
    if (Status s = session_keys(o, job, *spec); !s) return s.take_error();
    return std::optional<Spec>(std::move(spec).value());
  }
  // Turns, count and seed belong inside "synthetic", so next to it they are unknown fields. The
  // file form has its own, longer list in file_spec.
  if (Status s = only_keys(o, {"synthetic", "api", "thinkTimeMs", "sessionHeader", "toolResults"},
                           "workload");
      !s) {
    return s.take_error();
  }
  if (!o["synthetic"].is_object()) return invalid("workload.synthetic", "must be an object");
  Expected<SyntheticSpec> synthetic = synthetic_spec(o["synthetic"]);
  if (!synthetic) return synthetic.take_error();
  Spec spec;
  // Set before session_keys, which uses the kind to find the turn count: with synthetic turns of
  // 3, a think time is accepted.
  spec.kind = Kind::Synthetic;
  spec.synthetic = *synthetic;
  spec.api = *api;
  if (Status s = session_keys(o, job, spec); !s) return s.take_error();
  return std::optional<Spec>(std::move(spec));
}

}  // namespace tavrin::workload
