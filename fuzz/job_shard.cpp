// The "shard" member of a rate job over any text, and the RFC 3339 instants it starts at. The
// input is the member's value, set into a job that may be split. A shard read names an index
// below its count; its epoch is the instant its text says, written back to the nanosecond as the
// same instant. The input read as an instant on its own obeys the same round trip.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "job/job.h"

namespace {

using tavrin::fuzz::check;
namespace job = tavrin::job;

void check_round_trip(std::string_view text) {
  const auto at = job::parse_rfc3339(text);
  if (!at) return;
  const std::string written = job::rfc3339_ns(*at);
  check(written.size() == 30 && written.back() == 'Z', "an instant not written in its form");
  check(job::parse_rfc3339(written) == at, "an instant that does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip(input);
  const std::string text =
      R"({"baseUrl": "http://e", "model": "m", "profile": "balanced", "objective": "rate",
          "arrival": {"rates": [10], "requests": 100}, "shard": )" +
      std::string(input) + "}";
  const job::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "UNSET") return std::nullopt;
    return name.size() > 3 ? name.substr(3) : std::string("1");
  };
  auto read = job::Job::parse_json(text, false, env);
  if (!read) {
    const auto kind = read.error().kind();
    check(kind == tavrin::ErrorKind::JobInvalid || kind == tavrin::ErrorKind::JobJson,
          "a refusal of another kind");
    return 0;
  }
  if (!read->shard) return 0;
  const job::Shard& shard = *read->shard;
  check(shard.count >= 1 && shard.count <= job::MAX_SHARDS, "a count out of bounds");
  check(shard.index < shard.count, "an index not below the count");
  check(job::parse_rfc3339(shard.start_at_text) == shard.start_at, "an epoch not as written");
  check_round_trip(shard.start_at_text);
  return 0;
}
