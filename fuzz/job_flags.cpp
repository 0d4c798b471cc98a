// The command line of a run over any argument list: the input is the arguments after the
// program name, each ended by a NUL. What the flags make is a job object that every flag given
// is found in, that is written and read back as the same object, and that the job reader reads
// or refuses as a job (never as text that is not JSON: the user wrote no such text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "job/job.h"
#include "jsonval/jsonval.h"
#include "main/cli.h"
#include "main/job_flags.h"

namespace {

using tavrin::fuzz::check;
using tavrin::jsonval::Json;

void check_set(const Json& job, const char* key, const std::optional<std::string>& flag) {
  if (flag) check(job.contains(key) && job[key] == *flag, "a flag's value not in the job");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!input.empty() && args.size() < 64) {
    const std::size_t end = input.find('\0');
    args.push_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  auto parsed = tavrin::parse_command_line(args);
  if (!parsed) {
    check(parsed.error().kind() == tavrin::ErrorKind::Usage, "a refusal that is not a usage error");
    return 0;
  }
  const auto* got = std::get_if<tavrin::Args>(&*parsed);
  if (got == nullptr || got->flags.empty()) return 0;
  const tavrin::JobFlags& flags = got->flags;
  // The flags alone, and over a file's job whose keys they replace.
  for (Json job : {Json::object(), Json{{"baseUrl", "http://file"}, {"model", "f"},
                                        {"profile", "decode_heavy"},
                                        {"arrival", {{"rates", {1.5}}, {"requests", 7}}},
                                        {"workload", {{"file", "w.jsonl"}}}}}) {
    const auto applied = tavrin::apply_job_flags(job, flags);
    if (!applied) {
      check(applied.error().kind() == tavrin::ErrorKind::Usage, "a refusal that is not a usage error");
      continue;
    }
    check(job.is_object(), "a job that is not an object");
    check_set(job, "baseUrl", flags.url);
    check_set(job, "model", flags.model);
    check_set(job, "profile", flags.profile);
    check_set(job, "objective", flags.objective);
    if (flags.rates) check(job["arrival"]["rates"] == *flags.rates, "rates not in the job");
    const std::string text = tavrin::jsonval::dump_pretty(job) + "\n";
    check(Json::parse(text, nullptr, false) == job, "a job that does not read back as made");
    const auto read = tavrin::job::Job::parse_json(text);
    check(read || read.error().kind() != tavrin::ErrorKind::JobJson,
          "flags that make a text the job reader cannot read");
  }
  return 0;
}
