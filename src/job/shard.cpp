// The "shard" object: one client's share of a rate load that several clients send together.

#include <cstdlib>

#include "job/job.h"

namespace tavrin::job {

namespace {

using jsonval::Json;
namespace chr = std::chrono;

BenchError invalid(const std::string& field, const std::string& what) {
  return BenchError::job_invalid("shard." + field + " " + what);
}

// Reads `n` decimal digits at `at` into `out`; false when they are not all digits.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
  // The length test comes first and keeps the loop inside `text`. A failure can leave `out`
  // part-filled, so callers must not use it.
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// The offset of "Z", "+HH:MM" or "-HH:MM" at the end of `text` (which it must take whole).
std::optional<chr::minutes> utc_offset(std::string_view text) {
  if (text == "Z" || text == "z") return chr::minutes(0);
  int h = 0, m = 0;
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  if (!digits(text, 1, 2, h) || !digits(text, 4, 2, m) || h > 23 || m > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-05:30" gives 5 * 60 + 30 = 330 and returns -330.
  const chr::minutes offset(h * 60 + m);
  return text[0] == '-' ? -offset : offset;
}

// `count` must already be validated, since it is the upper bound here. An unset variable gets a
// different message from one that holds an unusable value.
Expected<std::uint32_t> index_from_env(const std::string& name, std::uint32_t count,
                                       const EnvLookup& env) {
  const std::optional<std::string> value = env(name);
  if (!value) return invalid("indexEnv", "names " + name + ", which is not set");
  std::uint64_t index = 0;
  // Ten digits cover every 32-bit value and cannot overflow the 64-bit sum. Leading zeros use up
  // the ten: "07" gives 7, but eleven digits are refused whatever their value.
  bool whole = !value->empty() && value->size() <= 10;
  for (char c : *value) {
    // Once a character fails, `whole` stays false and the sum stops growing, so a long value
    // cannot overflow it.
    whole = whole && c >= '0' && c <= '9';
    if (whole) index = index * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!whole || index >= count) {
    return invalid("indexEnv", "names " + name + ", which holds '" + *value +
                                   "', not a whole number below shard.count " +
                                   std::to_string(count));
  }
  return static_cast<std::uint32_t>(index);
}

// A whole number member within [lo, hi]; none when absent.
Expected<std::optional<std::uint32_t>> whole_member(const Json& shard, const std::string& key,
                                                    std::uint64_t lo, std::uint64_t hi) {
  const auto it = shard.find(key);
  if (it == shard.end()) return std::optional<std::uint32_t>{};
  // The JSON parser stores only non-negative integers as unsigned, so -1, 2.0, "2" and null fail
  // the first test, before get() is called on them. `hi` must fit 32 bits for the cast below.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() < lo ||
      it->get<std::uint64_t>() > hi) {
    return invalid(key, "must be a whole number from " + std::to_string(lo) + " to " +
                            std::to_string(hi));
  }
  return std::optional(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
}

// The job the shard splits must be a fixed rate schedule.
Status check_splittable(const Job& job) {
  // A missing arrival must be refused first: sweep() below and read_shard later use job.arrival
  // without testing it.
  if (job.objective != suite::v2::Objective::Rate || !job.arrival) {
    return BenchError::job_invalid(
        "shard splits a rate load: it needs objective 'rate' with arrival.rates or a trace");
  }
  if (job.arrival->sweep()) {
    return BenchError::job_invalid(
        "shard cannot split arrival.rates \"sweep\": a sweep chooses each rate from the points "
        "measured so far, which no single client has; give the rates");
  }
  return ok_status();
}

// A misspelled member is refused by name; ignored, "indexenv" would surface only as a missing
// index.
Status check_keys(const Json& shard) {
  for (const auto& [key, value] : shard.items()) {
    if (key != "index" && key != "indexEnv" && key != "count" && key != "startAt") {
      return invalid(key, "is not a shard field (index, indexEnv, count, startAt)");
    }
  }
  return ok_status();
}

}  // namespace

// Reads fixed columns up to the seconds, then an optional fraction, then the offset, which must
// use up the rest. The offset is subtracted: 12:00:00+02:00 becomes 10:00 UTC.
std::optional<chr::system_clock::time_point> parse_rfc3339(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Twenty characters are the 19 of date and time plus at least a "Z". Testing the length before
  // text[4] keeps the fixed columns in range.
  if (!digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const chr::year_month_day date{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                                 chr::day(static_cast<unsigned>(d))};
  // date.ok() catches dates that pass the digit checks but do not exist, such as 2026-02-30.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: from 1677-09-21 to 2262-04-11.
  if (y < 1678 || y > 2261) return std::nullopt;
  std::size_t at = 19;
  chr::nanoseconds fraction(0);
  if (at < text.size() && text[at] == '.') {
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of the last:
    // ".25" gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so more digits are
    // accepted but add nothing.
    std::int64_t scale = 100'000'000;
    std::size_t n = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n) {
      fraction += chr::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
    }
    if (n == 0) return std::nullopt;
  }
  const std::optional<chr::minutes> offset = utc_offset(text.substr(at));
  if (!offset) return std::nullopt;
  // A leap second is taken as the first instant of the next minute, as the system clock does.
  return chr::sys_days(date) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s) + fraction -
         *offset;
}

std::string rfc3339_ns(chr::system_clock::time_point at) {
  const auto ns = chr::floor<chr::nanoseconds>(at.time_since_epoch());
  // Floor rounds down, not towards zero, so the time of day is not negative before 1970: -1 ns
  // gives 1969-12-31 at 23:59:59.999999999.
  const chr::sys_days day = chr::floor<chr::days>(chr::sys_time<chr::nanoseconds>(ns));
  const chr::year_month_day date(day);
  const chr::hh_mm_ss<chr::nanoseconds> time(ns - day.time_since_epoch());
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return text;
}

std::optional<std::string> process_env(const std::string& name) {
  // Unset becomes none, while a variable set to nothing gives an empty string, which
  // index_from_env refuses with its own message.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Returns none when the job has no shard, an error for the first rule broken, else the filled
// Shard. The order matters: the job is checked before its arrival is used, and count is read
// before the index it bounds.
Expected<std::optional<Shard>> read_shard(std::string_view text, const Job& job,
                                          const EnvLookup& env) {
  // With exceptions off, malformed text becomes a discarded value, which is not an object and so
  // reads here as no shard.
  const Json doc = Json::parse(text, nullptr, false);
  const auto it = doc.is_object() ? doc.find("shard") : doc.end();
  if (!doc.is_object() || it == doc.end() || it->is_null()) return std::optional<Shard>{};
  if (!it->is_object()) return BenchError::job_invalid("shard must be an object");
  if (Status s = check_splittable(job); !s) return s.take_error();
  if (Status s = check_keys(*it); !s) return s.take_error();
  Shard shard;
  Expected<std::optional<std::uint32_t>> count = whole_member(*it, "count", 1, MAX_SHARDS);
  if (!count) return count.take_error();
  if (!*count) return invalid("count", "is missing");
  shard.count = **count;
  // Every client has requests to send: a point has arrival.requests, else at least 100.
  const std::uint32_t fewest = job.arrival->requests.value_or(100);
  // A trace skips this limit. With arrival.requests at 50, a count of 50 passes and 51 is refused.
  if (!job.arrival->trace && shard.count > fewest) {
    return invalid("count", "is " + std::to_string(shard.count) + ", more than the " +
                                std::to_string(fewest) +
                                " requests of a point: some clients would send none");
  }
  const bool by_env = it->contains("indexEnv");
  // Equal flags mean that both members are present or that neither is.
  if (by_env == it->contains("index")) {
    return BenchError::job_invalid("shard needs exactly one of shard.index and shard.indexEnv");
  }
  if (by_env) {
    const Json& name = (*it)["indexEnv"];
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
      return invalid("indexEnv", "must name an environment variable");
    }
    Expected<std::uint32_t> index = index_from_env(name.get<std::string>(), shard.count, env);
    if (!index) return index.take_error();
    shard.index = *index;
    shard.index_env = name.get<std::string>();
  } else {
    // count is at least 1 here, so count - 1 cannot wrap; a count of 4 allows 0 to 3.
    Expected<std::optional<std::uint32_t>> index = whole_member(*it, "index", 0, shard.count - 1);
    if (!index) return index.take_error();
    shard.index = **index;
  }
  const auto start = it->find("startAt");
  if (start == it->end()) return invalid("startAt", "is missing");
  // get_ref needs a string, so other types become none and share the error of an unreadable
  // instant.
  const auto at = start->is_string() ? parse_rfc3339(start->get_ref<const std::string&>())
                                     : std::nullopt;
  if (!at) {
    return invalid("startAt", "must be an RFC 3339 instant with its offset, such as "
                              "\"2026-05-01T12:00:00Z\"");
  }
  shard.start_at = *at;
  // The text is kept as well because start_at no longer shows the offset it was written with.
  shard.start_at_text = start->get<std::string>();
  return std::optional(std::move(shard));
}

}  // namespace tavrin::job
