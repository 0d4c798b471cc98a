// The job given on the command line: `tavrin-bench run` flags that build the same job object a
// job file gives, so that a run needs no file, and a file and flags together make one job (the
// flags win). There is one reader of jobs: the flags only edit the JSON object it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "jsonval/jsonval.h"

namespace tavrin {

struct JobFlags {
  std::optional<std::string> url;        // --url: "baseUrl"
  std::optional<std::string> model;      // --model
  std::optional<std::string> profile;    // --profile
  std::optional<std::string> objective;  // --objective
  // --rate R[,R...] or "sweep": "arrival"."rates", and the objective "rate" unless given.
  std::optional<jsonval::Json> rates;
  std::optional<std::vector<std::uint32_t>> concurrencies;  // --concurrency C[,C...]
  // --requests N: per point; "arrival"."requests" under the rate objective, else
  // "requestsPerPoint".
  std::optional<std::uint32_t> requests;
  std::optional<std::uint32_t> max_parallel;   // --max-parallel
  std::optional<std::uint32_t> max_in_flight;  // --max-in-flight: "arrival"."maxInFlight"
  std::optional<std::uint32_t> input_tokens;   // --input-tokens: synthetic prompts
  std::optional<std::uint32_t> output_tokens;  // --output-tokens
  std::optional<std::uint32_t> seed;           // --seed: "workload.synthetic.seed"
  std::optional<std::string> workload_file;    // --workload FILE
  std::optional<std::string> format;           // --format (with --workload; default jsonl)
  std::optional<std::string> api;              // --api: "workload"."api"

  bool empty() const;
};

// Whether `option` is one of the flags above (each takes a value).
bool is_job_flag(std::string_view option);
// Sets the flag `option` from its value. Failure: a Usage error naming the flag.
Status set_job_flag(JobFlags& flags, std::string_view option, std::string_view value);

// Applies the flags to `job` (a JSON object, possibly empty): each flag sets its key, replacing
// what the file said; a workload given by flags (a file, or token lengths) replaces the file's
// workload whole; --seed sets the seed of the synthetic prompts. Failure: a Usage error when the
// flags cannot make one workload (--format without --workload, a file and token lengths
// together, one token length without the other, --seed without synthetic prompts).
Status apply_job_flags(jsonval::Json& job, const JobFlags& flags);

// Whether a job the flags made names its engine, its model and something to send. Failure: a
// Usage error naming the flags that complete it (the made job's line numbers mean nothing to
// whoever gave the flags).
Status check_flag_job(const jsonval::Json& job);

}  // namespace tavrin
