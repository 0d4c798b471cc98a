/*
 * Collects job flags as they are read, then edits them into the JSON job object. set_job_flag
 * checks the form of one value at a time; apply_job_flags later merges the collected set, so
 * conflicts between flags are judged whatever their order. check_flag_job comes last, on the
 * merged object, since the file may supply what the flags leave out.
 */
#include "main/job_flags.h"

#include <charconv>
#include <cmath>

namespace tavrin {

namespace {

using jsonval::Json;

// The option name begins the sentence, so `what` has to read on from it: "--seed takes a whole
// number".
BenchError bad(std::string_view option, const std::string& what) {
  return BenchError::usage(std::string(option) + " " + what);
}

// Digits only, with the entire text consumed: "12x" stops at x, "-1" and "+1" have no leading
// digit, and 4294967296 overflows, so each gives nullopt.
std::optional<std::uint32_t> whole(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A finite number: the reader also takes "nan" and "inf", which no job can hold.
std::optional<double> number(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// "a,b,c" split at commas.
std::vector<std::string_view> parts(std::string_view text) {
  // Empty pieces are kept: "1,,2" gives three and "" gives one, and the number readers then refuse
  // the empty piece. The views point into the caller's text.
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Only the form is judged: "2,0.5" becomes [2.0, 0.5]. The array is built aside, so a bad entry
// leaves the rates of an earlier flag in place.
Status set_rates(JobFlags& flags, std::string_view value) {
  if (value == "sweep") {
    flags.rates = Json("sweep");
    return ok_status();
  }
  Json rates = Json::array();
  for (std::string_view p : parts(value)) {
    const auto r = number(p);
    if (!r) return bad("--rate", "takes requests per second (R or R,R,...) or \"sweep\"");
    rates.push_back(*r);
  }
  flags.rates = std::move(rates);
  return ok_status();
}

Status set_whole(std::optional<std::uint32_t>& slot, std::string_view option,
                 std::string_view value) {
  slot = whole(value);
  if (!slot) return bad(option, "takes a whole number");
  return ok_status();
}

// The flags' own workload, or null when they give none.
Expected<Json> flag_workload(const JobFlags& f) {
  if (f.format && !f.workload_file) return bad("--format", "goes with --workload FILE");
  const bool tokens = f.input_tokens || f.output_tokens;
  if (tokens && f.workload_file) {
    return bad("--input-tokens", "and --output-tokens make synthetic prompts: not with --workload");
  }
  if (tokens && !(f.input_tokens && f.output_tokens)) {
    return bad("--input-tokens", "and --output-tokens go together");
  }
  if (f.workload_file) return Json{{"file", *f.workload_file}, {"format", f.format.value_or("jsonl")}};
  if (tokens) {
    Json synthetic{{"input", {{"mean", *f.input_tokens}}}, {"output", {{"mean", *f.output_tokens}}}};
    if (f.seed) synthetic["seed"] = *f.seed;
    return Json{{"synthetic", std::move(synthetic)}};
  }
  return Json(nullptr);
}

}  // namespace

// A field left out here would be lost when its flag is the only one given: job_text returns the
// file's text unedited when this is true.
bool JobFlags::empty() const {
  return !url && !model && !profile && !objective && !rates && !concurrencies && !requests &&
         !max_parallel && !max_in_flight && !input_tokens && !output_tokens && !seed &&
         !workload_file && !format && !api;
}

// Keep these names in step with set_job_flag, which returns success without setting anything for a
// name it has no branch for.
bool is_job_flag(std::string_view o) {
  for (std::string_view f : {"--url", "--model", "--profile", "--objective", "--rate",
                             "--concurrency", "--requests", "--max-parallel", "--max-in-flight",
                             "--input-tokens", "--output-tokens", "--seed", "--workload",
                             "--format", "--api"}) {
    if (o == f) return true;
  }
  return false;
}

Status set_job_flag(JobFlags& flags, std::string_view o, std::string_view v) {
  const std::string value(v);
  if (o == "--url") flags.url = value;
  if (o == "--model") flags.model = value;
  if (o == "--profile") flags.profile = value;
  if (o == "--objective") flags.objective = value;
  if (o == "--workload") flags.workload_file = value;
  if (o == "--format") flags.format = value;
  if (o == "--api") flags.api = value;
  if (o == "--rate") return set_rates(flags, v);
  if (o == "--requests") return set_whole(flags.requests, o, v);
  if (o == "--max-parallel") return set_whole(flags.max_parallel, o, v);
  if (o == "--max-in-flight") return set_whole(flags.max_in_flight, o, v);
  if (o == "--input-tokens") return set_whole(flags.input_tokens, o, v);
  if (o == "--output-tokens") return set_whole(flags.output_tokens, o, v);
  if (o == "--seed") return set_whole(flags.seed, o, v);
  // The list replaces that of an earlier flag instead of extending it: 1,2 and then 4 leaves just
  // 4.
  if (o == "--concurrency") {
    std::vector<std::uint32_t> list;
    for (std::string_view p : parts(v)) {
      const auto c = whole(p);
      if (!c) return bad(o, "takes whole numbers (C or C,C,...)");
      list.push_back(*c);
    }
    flags.concurrencies = std::move(list);
  }
  return ok_status();
}

Status apply_job_flags(Json& job, const JobFlags& f) {
  if (!job.is_object()) job = Json::object();
  // Resolved before any key is written, so contradictory workload flags fail with the object's
  // keys untouched.
  Expected<Json> workload = flag_workload(f);
  if (!workload) return workload.take_error();
  if (f.url) job["baseUrl"] = *f.url;
  if (f.model) job["model"] = *f.model;
  if (f.profile) job["profile"] = *f.profile;
  // --rate alone implies the objective, even over the file's; an explicit --objective overrides it
  // on the next line.
  if (f.rates && !f.objective) job["objective"] = "rate";
  if (f.objective) job["objective"] = *f.objective;
  if (f.max_parallel) job["maxParallel"] = *f.max_parallel;
  if (f.concurrencies) job["concurrencies"] = *f.concurrencies;
  // Created on first use, so a job without arrival flags gains no "arrival" key, while an object
  // from the file keeps its other keys.
  const auto arrival = [&job]() -> Json& {
    if (!job.contains("arrival") || !job["arrival"].is_object()) job["arrival"] = Json::object();
    return job["arrival"];
  };
  if (f.rates) arrival()["rates"] = *f.rates;
  if (f.max_in_flight) arrival()["maxInFlight"] = *f.max_in_flight;
  // Has to follow the objective's assignment, as the merged value picks the key: --rate 2
  // --requests 100 sets arrival.requests, while a job with no objective gets requestsPerPoint.
  if (f.requests) {
    if (job.value("objective", Json()) == "rate") {
      arrival()["requests"] = *f.requests;
    } else {
      job["requestsPerPoint"] = *f.requests;
    }
  }
  if (!workload->is_null()) job["workload"] = std::move(*workload);
  // With both token lengths, flag_workload has already stored the seed. Otherwise it goes into the
  // file's synthetic workload; --workload FILE --seed 7 fails, as that object has no "synthetic".
  if (f.seed && !(f.input_tokens && f.output_tokens)) {
    Json* w = job.contains("workload") ? &job["workload"] : nullptr;
    if (w == nullptr || !w->is_object() || !w->contains("synthetic") ||
        !(*w)["synthetic"].is_object()) {
      return bad("--seed", "seeds synthetic prompts: give --input-tokens and --output-tokens, or "
                           "a job whose workload is \"synthetic\"");
    }
    (*w)["synthetic"]["seed"] = *f.seed;
  }
  if (f.api) {
    if (!job.contains("workload") || !job["workload"].is_object()) {
      return bad("--api", "chooses the endpoint of a workload: give --workload FILE or "
                          "--input-tokens and --output-tokens");
    }
    job["workload"]["api"] = *f.api;
  }
  return ok_status();
}

// A job made with flags names its engine and what to send, or the flags that would complete it
// are named (the job's own line numbers mean nothing to a person who gave flags).
Status check_flag_job(const Json& job) {
  // A null counts as absent; the type of other values is not looked at here.
  const auto given = [&job](const char* key) {
    return job.contains(key) && !job[key].is_null();
  };
  if (!given("baseUrl")) return bad("--url", "URL is needed: the engine's base URL [baseUrl]");
  if (!given("model")) return bad("--model", "NAME is needed: the model to ask [model]");
  if (!given("profile") && !given("workload")) {
    return BenchError::usage(
        "the job has nothing to send: give --input-tokens N and --output-tokens N (synthetic "
        "prompts), --workload FILE (your own prompts) or --profile P (the bench-v2 corpus)");
  }
  return ok_status();
}

}  // namespace tavrin
