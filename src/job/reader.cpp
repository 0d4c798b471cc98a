// Strict reading of the job text into a RawJob, on top of the JSON library's event interface.
//
// Positions: the library does not tell its events where they happened, so the bytes it pulls
// are counted by the iterator it reads through. When an event arrives, the last byte pulled
// ends the event's token, except after a number: the reader pulls one byte past a number to see
// where it ends, so a number ends one byte earlier unless the text ended there.

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "job/job.h"
#include "job/token.h"

namespace tavrin::job {

namespace {

using Json = nlohmann::json;

std::size_t edit_distance(std::string_view a, std::string_view b);

// The known key within two edits of `k` (a third of its length at most), nearest first; none
// when no key is that close.
std::optional<std::string> nearest_key(std::span<const std::string_view> keys, std::string_view k) {
  std::optional<std::string> best;
  std::size_t best_distance = std::min<std::size_t>(2, std::max<std::size_t>(1, k.size() / 3)) + 1;
  for (std::string_view key : keys) {
    const std::size_t d = edit_distance(key, k);
    if (d < best_distance) {
      best_distance = d;
      best = std::string(key);
    }
  }
  return best;
}

using namespace token;

enum JobKey : int {
  kBaseUrl,
  kModel,
  kProfile,
  kObjective,
  kPruning,
  kMaxParallel,
  kGpuIds,
  kSuite,
  kCorpusDir,
  kLockedClockMhz,
  kCpuPhysicalCores,
  kPcieNewErrors,
  kPcieMinGen,
  kPcieMinWidth,
  kPcieBandwidthGbps,
  kArrival,
  kConcurrencies,
  kRequestsPerPoint,
  kWorkload,        // read by the workload module
  kRequestFields,   // read with the request extras
  kRequestHeaders,  // likewise
  kShard,           // read with the shard
  kMetricsIntervalMs,  // read with the engine metrics fields
  kMetricsUrls,        // likewise
  kMetricsCredentials,  // likewise
  kJobKeyCount
};
constexpr std::array<std::string_view, kJobKeyCount> kJobKeys = {
    "baseUrl",          "model",         "profile",    "objective",    "pruning",
    "maxParallel",      "gpuIds",        "suite",      "corpusDir",    "lockedClockMhz",
    "cpuPhysicalCores", "pcieNewErrors", "pcieMinGen", "pcieMinWidth", "pcieBandwidthGbps",
    "arrival",          "concurrencies", "requestsPerPoint", "workload", "requestFields",
    "requestHeaders",   "shard",            "metricsIntervalMs", "metricsUrls",
    "metricsCredentials"};
// "profile" too, unless the job gives a workload (then it defaults to balanced).
constexpr JobKey kRequiredJobKeys[] = {kBaseUrl, kModel};

enum PruningKey : int { kMargin, kBars, kIncumbents, kPruningKeyCount };
constexpr std::array<std::string_view, kPruningKeyCount> kPruningKeys = {"margin", "bars",
                                                                         "incumbents"};

enum ArrivalKey : int {
  kRates,
  kProcess,
  kBurstiness,
  kRequests,
  kMaxInFlight,
  kArrivalKeyCount
};
constexpr std::array<std::string_view, kArrivalKeyCount> kArrivalKeys = {
    "rates", "process", "burstiness", "requests", "maxInFlight"};

constexpr int kIgnoredKey = -1;

template <std::size_t N>
int key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return kIgnoredKey;
}

// Receives the reader's events and maps them onto a RawJob. Values of ignored keys, however
// deeply nested, are skipped with a depth count.
class JobHandler {
 public:
  explicit JobHandler(const Cursor& cursor) : cursor_(cursor) {}

  // --- the reader's event interface ---
  bool null() { return value(Token{}, cursor_.last); }
  bool boolean(bool b) {
    Token t;
    t.kind = Token::Kind::Bool;
    t.boolean = b;
    return value(t, cursor_.last);
  }
  bool number_integer(std::int64_t v) {
    Token t;
    t.kind = Token::Kind::Signed;
    t.signed_value = v;
    return value(t, number_end());
  }
  bool number_unsigned(std::uint64_t v) {
    Token t;
    t.kind = Token::Kind::Unsigned;
    t.unsigned_value = v;
    return value(t, number_end());
  }
  bool number_float(double v, const std::string& literal) {
    Token t;
    t.kind = Token::Kind::Float;
    t.float_value = v;
    t.text = literal;
    return value(t, number_end());
  }
  bool string(std::string& s) {
    Token t;
    t.kind = Token::Kind::String;
    t.text = std::move(s);
    return value(t, cursor_.last);
  }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    Token t;
    t.kind = Token::Kind::Map;
    return value(t, cursor_.last);
  }
  bool start_array(std::size_t) {
    Token t;
    t.kind = Token::Kind::Sequence;
    return value(t, cursor_.last);
  }
  bool key(std::string& k);
  bool end_object();
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    constexpr int kNumberOverflow = 406;  // raised once the number has been read
    return fail(reader_message(e.what()), e.id == kNumberOverflow ? number_end() : cursor_.last);
  }

  RawJob take_job() { return std::move(job_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  enum class Frame { Job, Pruning, Bars, Incumbents, GpuIds, Arrival, Rates, Concurrencies };

  Position number_end() const { return cursor_.at_end ? cursor_.last : cursor_.before_last; }

  bool fail(const std::string& problem, Position at) {
    error_ =
        problem + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
    return false;
  }
  bool check(const Problem& p, Position at) { return p ? fail(*p, at) : true; }

  // The library's own text without its "[json.exception.<kind>] " tag and, for syntax errors,
  // without its "parse error at line L, column C: " place (the place is added in our form).
  static std::string reader_message(std::string_view what) {
    if (what.starts_with('[')) {
      const auto tag_end = what.find("] ");
      if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
    }
    if (what.starts_with("parse error")) {
      const auto colon = what.find(": ");
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return std::string(what);
  }

  // Notes the key of a fixed-key object as pending; a second sight of one is an error.
  template <std::size_t N>
  bool known_key(const std::array<std::string_view, N>& keys, std::array<bool, N>& seen,
                 const std::string& k) {
    pending_key_ = key_index(keys, k);
    if (pending_key_ == kIgnoredKey) {
      note_unknown(keys, k);
      return true;
    }
    if (seen[pending_key_]) return fail("duplicate field `" + k + "`", cursor_.last);
    seen[pending_key_] = true;
    return true;
  }

  // An unknown key of a fixed-key object, with the known key nearest to it when one is close.
  template <std::size_t N>
  void note_unknown(const std::array<std::string_view, N>& keys, const std::string& k) {
    const Frame frame = frames_.back();
    const std::string prefix = frame == Frame::Pruning ? "pruning." : frame == Frame::Arrival ? "arrival." : "";
    std::optional<std::string> near;
    if (auto n = nearest_key(std::span<const std::string_view>(keys), k)) near = prefix + *n;
    job_.unknown_keys.push_back({prefix + k, std::move(near)});
  }

  bool value(const Token& t, Position at);
  bool job_value(const Token& t, Position at);
  bool pruning_value(const Token& t, Position at);
  bool arrival_value(const Token& t, Position at);
  // A problem with a member of "arrival", named by its key.
  bool check_arrival(const Problem& p, Position at) {
    return p ? fail("arrival." + std::string(kArrivalKeys[pending_key_]) + ": " + *p, at) : true;
  }

  const Cursor& cursor_;
  RawJob job_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  int pending_key_ = kIgnoredKey;  // key index in the current Job or Pruning frame
  std::string pending_name_;       // key in the current Bars or Incumbents frame
  std::array<bool, kJobKeyCount> seen_job_{};
  std::array<bool, kPruningKeyCount> seen_pruning_{};
  std::array<bool, kArrivalKeyCount> seen_arrival_{};
  std::optional<std::string> error_;
};

bool JobHandler::key(std::string& k) {
  if (skip_depth_ > 0) return true;
  switch (frames_.back()) {
    case Frame::Job:
      return known_key(kJobKeys, seen_job_, k);
    case Frame::Pruning:
      return known_key(kPruningKeys, seen_pruning_, k);
    case Frame::Arrival:
      return known_key(kArrivalKeys, seen_arrival_, k);
    default:
      pending_name_ = std::move(k);
      return true;
  }
}

bool JobHandler::end_object() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  const Frame frame = frames_.back();
  frames_.pop_back();
  if (frame == Frame::Job) {
    for (JobKey required : kRequiredJobKeys) {
      if (!seen_job_[required]) {
        return fail("missing field `" + std::string(kJobKeys[required]) + "`", cursor_.last);
      }
    }
    if (!seen_job_[kProfile]) {
      if (!seen_job_[kWorkload]) return fail("missing field `profile`", cursor_.last);
      job_.profile = "balanced";
      job_.profile_defaulted = true;
    }
  } else if (frame == Frame::Pruning) {
    if (!seen_pruning_[kMargin]) return fail("missing field `margin`", cursor_.last);
  }
  return true;
}

bool JobHandler::end_array() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  frames_.pop_back();  // the gpuIds, concurrencies or arrival.rates sequence
  return true;
}

bool JobHandler::value(const Token& t, Position at) {
  if (skip_depth_ > 0) {
    if (t.is_container()) ++skip_depth_;
    return true;
  }
  if (frames_.empty()) {
    if (t.kind != Token::Kind::Map) return fail(invalid_type(t, "a map"), at);
    frames_.push_back(Frame::Job);
    return true;
  }
  switch (frames_.back()) {
    case Frame::Job:
      return job_value(t, at);
    case Frame::Pruning:
      return pruning_value(t, at);
    case Frame::Bars: {
      double v = 0.0;
      if (!check(to_f64(t, v), at)) return false;
      job_.pruning->bars[pending_name_] = v;
      return true;
    }
    case Frame::Incumbents: {
      std::int64_t v = 0;
      if (!check(to_i64(t, v), at)) return false;
      job_.pruning->incumbents[pending_name_] = v;
      return true;
    }
    case Frame::GpuIds: {
      std::uint32_t v = 0;
      if (!check(to_u32(t, v), at)) return false;
      job_.gpu_ids.push_back(v);
      return true;
    }
    case Frame::Arrival:
      return arrival_value(t, at);
    case Frame::Concurrencies: {
      std::uint32_t v = 0;
      if (!check(to_u32(t, v), at)) return false;
      job_.concurrencies->push_back(v);
      return true;
    }
    case Frame::Rates: {
      double v = 0.0;
      if (!check_arrival(to_f64(t, v), at)) return false;
      job_.arrival->rates->push_back(v);
      return true;
    }
  }
  return true;
}

bool JobHandler::job_value(const Token& t, Position at) {
  RawJob& j = job_;
  switch (pending_key_) {
    case kBaseUrl:
      return check(to_string(t, j.base_url), at);
    case kModel:
      return check(to_string(t, j.model), at);
    case kProfile:
      return check(to_string(t, j.profile), at);
    case kObjective:
      return check(to_optional(t, j.objective, to_string), at);
    case kPruning:
      if (t.kind == Token::Kind::Null) return true;
      if (t.kind != Token::Kind::Map) return fail(invalid_type(t, "a map"), at);
      j.pruning.emplace();
      frames_.push_back(Frame::Pruning);
      return true;
    case kMaxParallel:
      return check(to_u32(t, j.max_parallel), at);
    case kGpuIds:
      if (t.kind != Token::Kind::Sequence) return fail(invalid_type(t, "a sequence"), at);
      frames_.push_back(Frame::GpuIds);
      return true;
    case kSuite:
      return check(to_optional(t, j.suite, to_string), at);
    case kCorpusDir:
      return check(to_optional(t, j.corpus_dir, to_string), at);
    case kLockedClockMhz:
      return check(to_optional(t, j.locked_clock_mhz, to_f64), at);
    case kCpuPhysicalCores:
      return check(to_optional(t, j.cpu_physical_cores, to_u32), at);
    case kPcieNewErrors:
      return check(to_optional(t, j.pcie_new_errors, to_u32), at);
    case kPcieMinGen:
      return check(to_optional(t, j.pcie_min_gen, to_u32), at);
    case kPcieMinWidth:
      return check(to_optional(t, j.pcie_min_width, to_u32), at);
    case kPcieBandwidthGbps:
      return check(to_optional(t, j.pcie_bandwidth_gbps, to_f64), at);
    case kArrival:
      if (t.kind == Token::Kind::Null) return true;
      if (t.kind != Token::Kind::Map) return fail(invalid_type(t, "a map"), at);
      j.arrival.emplace();
      frames_.push_back(Frame::Arrival);
      return true;
    case kConcurrencies:
      if (t.kind == Token::Kind::Null) return true;
      if (t.kind != Token::Kind::Sequence) return fail(invalid_type(t, "a sequence"), at);
      j.concurrencies.emplace();
      frames_.push_back(Frame::Concurrencies);
      return true;
    case kRequestsPerPoint:
      return check(to_optional(t, j.requests_per_point, to_u32), at);
    default:  // a key read elsewhere, or an ignored one
      if (t.is_container()) skip_depth_ = 1;
      return true;
  }
}

bool JobHandler::pruning_value(const Token& t, Position at) {
  switch (pending_key_) {
    case kMargin:
      return check(to_f64(t, job_.pruning->margin), at);
    case kBars:
      if (t.kind != Token::Kind::Map) return fail(invalid_type(t, "a map"), at);
      frames_.push_back(Frame::Bars);
      return true;
    case kIncumbents:
      if (t.kind != Token::Kind::Map) return fail(invalid_type(t, "a map"), at);
      frames_.push_back(Frame::Incumbents);
      return true;
    default:
      if (t.is_container()) skip_depth_ = 1;
      return true;
  }
}

bool JobHandler::arrival_value(const Token& t, Position at) {
  RawArrival& a = *job_.arrival;
  switch (pending_key_) {
    case kRates:
      if (t.kind == Token::Kind::Null) return true;
      if (t.kind == Token::Kind::String) {
        a.rates_text = t.text;
        return true;
      }
      if (t.kind != Token::Kind::Sequence) {
        return check_arrival(invalid_type(t, "a sequence of numbers or a string"), at);
      }
      a.rates.emplace();
      frames_.push_back(Frame::Rates);
      return true;
    case kProcess:
      return check_arrival(to_optional(t, a.process, to_string), at);
    case kBurstiness:
      return check_arrival(to_optional(t, a.burstiness, to_f64), at);
    case kRequests:
      return check_arrival(to_optional(t, a.requests, to_u32), at);
    case kMaxInFlight:
      return check_arrival(to_optional(t, a.max_in_flight, to_u32), at);
    default:
      if (t.is_container()) skip_depth_ = 1;
      return true;
  }
}

// Edits (insertions, deletions, substitutions, case changes counting one) between a and b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Expected<RawJob> parse_raw(std::string_view text) {
  if (Status s = check_depth(text); !s) return s.take_error();
  Cursor cursor;
  JobHandler handler(cursor);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const bool parsed =
      Json::sax_parse(CountingIterator(begin, &cursor), CountingIterator(end, &cursor), &handler,
                      Json::input_format_t::json, /*strict=*/false);
  if (!parsed || handler.error()) {
    const std::string what = handler.error().value_or("unreadable job text");
    // Valid JSON that lacks a field is a job that is not complete, not text that is not JSON.
    if (what.starts_with("missing field")) return BenchError::job_invalid(what);
    return BenchError::job_json(what);
  }
  // Only white space may follow the object.
  for (std::size_t i = cursor.pulled; i < text.size(); ++i) {
    cursor.pull(text[i]);
    if (!is_json_space(text[i])) {
      return BenchError::job_json("trailing characters at line " +
                                  std::to_string(cursor.last.line) + " column " +
                                  std::to_string(cursor.last.column));
    }
  }
  return handler.take_job();
}

}  // namespace tavrin::job
