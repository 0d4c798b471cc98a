/*
 * Checks how a JSON job text becomes a Job or a refusal, pinning whole messages or the telling
 * part of them. Small builders wrap the members under test in an otherwise valid job, so a case
 * differs from a good job just by what it adds. Texts go through Job::parse_json, while shard
 * refusals go through parse_raw, Job::from_raw and read_shard in that order, so that a fixed
 * environment can be passed to the last step. Later groups sit inside tavrin::job to use its names
 * unqualified, and still reach job_with in the unnamed namespace above.
 */
#include "job/job.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavrin::BenchError;
using tavrin::ErrorKind;
using tavrin::job::Job;
using tavrin::job::MAX_IN_FLIGHT_DEFAULT;
using tavrin::job::RawPruning;
namespace v2 = tavrin::suite::v2;

// A minimal valid job with `extra` members appended.
std::string job_with(const std::string& extra) {
  // The closing brace is kept out of the literal and added after `extra`, so `extra` has to be
  // empty or begin with a comma. The literal is 72 characters long, which puts the first character
  // of `extra` at column 73. Expected columns in the tables below are counted from there, so
  // changing this text shifts them.
  return R"({"baseUrl": "http://127.0.0.1:8000", "model": "m", "profile": "balanced")" + extra +
         "}";
}

// Folds both outcomes into one string, so a table can hold accepted and refused texts side by
// side: the marker "<ok>" when the job parses, else the whole displayed message. Comparing that
// string for equality pins the prefix, the wording and the position together.
std::string failure_of(const std::string& text) {
  auto job = Job::parse_json(text);
  if (job) return "<ok>";
  return job.error().display();
}

// An absent optional member stays empty instead of turning into zero, which lets later code tell
// "not given" from a given 0. maxParallel is different: it is a plain number and falls back to 4.
TEST(JobRead, MinimalJobTakesTheDefaults) {
  auto job = Job::parse_json(job_with(""));
  // ASSERT leaves the test here on failure, because the lines below dereference the job and a
  // refused one holds no value. The streamed message is evaluated just when the assertion fails,
  // so error() is not asked of a job that parsed.
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->base_url, "http://127.0.0.1:8000");
  EXPECT_EQ(job->model, "m");
  EXPECT_EQ(job->profile, v2::LoadProfile::Balanced);
  EXPECT_EQ(job->max_parallel, 4u);
  EXPECT_FALSE(job->objective);
  EXPECT_FALSE(job->pruning);
  EXPECT_TRUE(job->gpu_ids.empty());
  EXPECT_FALSE(job->corpus_dir);
  EXPECT_FALSE(job->locked_clock_mhz);
  EXPECT_FALSE(job->cpu_physical_cores);
  EXPECT_FALSE(job->pcie_new_errors);
  EXPECT_FALSE(job->pcie_min_gen);
  EXPECT_FALSE(job->pcie_min_width);
  EXPECT_FALSE(job->pcie_bandwidth_gbps);
}

TEST(JobRead, EveryFieldIsCarried) {
  // The numbers sit at the ends of their types: 4294967295 is the greatest u32, and the two
  // incumbents are the least and greatest i64. `note` and `comment` are unknown members with
  // nested arrays and objects, which the reader has to step over without losing its place in the
  // known ones.
  const std::string text = R"({
  "baseUrl": "https://engine.test/v//",
  "model": "org/model-7b",
  "profile": "vision",
  "objective": "serving",
  "pruning": {"margin": 0.25, "bars": {"goodput_rps": 3, "itl_p50_ms": 12.5},
              "incumbents": {"a": -9223372036854775808, "b": 9223372036854775807},
              "note": [1, {"x": [2]}]},
  "maxParallel": 64,
  "gpuIds": [0, 4294967295],
  "suite": "bench-v2:balanced:abc",
  "corpusDir": "corpus",
  "lockedClockMhz": 1410,
  "cpuPhysicalCores": 32,
  "pcieNewErrors": 0,
  "pcieMinGen": 4,
  "pcieMinWidth": 16,
  "pcieBandwidthGbps": 24.5,
  "comment": {"nested": [true, null, "x"]}
})";
  auto job = Job::parse_json(text);
  ASSERT_TRUE(job) << job.error().display();
  // Both trailing slashes are dropped, not just one, and the path before them stays: "/v//" ends
  // as "/v".
  EXPECT_EQ(job->base_url, "https://engine.test/v");
  EXPECT_EQ(job->model, "org/model-7b");
  EXPECT_EQ(job->profile, v2::LoadProfile::Vision);
  EXPECT_EQ(job->objective, v2::Objective::Serving);
  // The expected value is built by hand and compared as a whole. The bar written as the integer 3
  // has to arrive as the double 3.0, and both incumbents have to keep their exact 64-bit values,
  // which a detour through double would round.
  RawPruning pruning;
  pruning.margin = 0.25;
  pruning.bars = {{"goodput_rps", 3.0}, {"itl_p50_ms", 12.5}};
  pruning.incumbents = {{"a", INT64_MIN}, {"b", INT64_MAX}};
  EXPECT_EQ(job->pruning, pruning);
  EXPECT_EQ(job->max_parallel, 64u);
  EXPECT_EQ(job->gpu_ids, (std::vector<std::uint32_t>{0, 4294967295u}));
  EXPECT_EQ(job->corpus_dir, "corpus");
  // Written as the integer 1410 in the text: a member read as f64 takes whole numbers too, whereas
  // a u32 member refuses even 1.0.
  EXPECT_EQ(job->locked_clock_mhz, 1410.0);
  EXPECT_EQ(job->cpu_physical_cores, 32u);
  // Zero is a value here. An empty optional does not compare equal to 0u, so this line fails if a
  // given 0 is treated as an absent count.
  EXPECT_EQ(job->pcie_new_errors, 0u);
  EXPECT_EQ(job->pcie_min_gen, 4u);
  EXPECT_EQ(job->pcie_min_width, 16u);
  EXPECT_EQ(job->pcie_bandwidth_gbps, 24.5);
}

// Covers inputs that are accepted but changed on the way in. The table gives both results for each
// text, so a case about one member also shows that the other kept its default.
TEST(JobRead, NormalisesConcurrencyAndObjective) {
  struct Case {
    std::string extra;
    std::uint32_t max_parallel;
    std::optional<v2::Objective> objective;
  };
  // A maxParallel of 0 or -0 is raised to 1, while 4294967295 passes through without a cap. For
  // the objective, null, the empty string and the string "null" all leave the optional empty. Null
  // also counts as absent for pruning, suite, corpusDir and pcieMinGen, but not for maxParallel or
  // gpuIds, where the reader refuses it in the error table below.
  const Case cases[] = {
      {R"(, "maxParallel": 0)", 1, std::nullopt},
      {R"(, "maxParallel": 1)", 1, std::nullopt},
      {R"(, "maxParallel": -0)", 1, std::nullopt},
      {R"(, "maxParallel": 4294967295)", 4294967295u, std::nullopt},
      {R"(, "objective": null)", 4, std::nullopt},
      {R"(, "objective": "")", 4, std::nullopt},
      {R"(, "objective": "null")", 4, std::nullopt},
      {R"(, "objective": "efficiency")", 4, v2::Objective::Efficiency},
      {R"(, "pruning": null, "suite": null, "corpusDir": null, "pcieMinGen": null)", 4,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto job = Job::parse_json(job_with(c.extra));
    ASSERT_TRUE(job) << c.extra << ": " << job.error().display();
    EXPECT_EQ(job->max_parallel, c.max_parallel) << c.extra;
    EXPECT_EQ(job->objective, c.objective) << c.extra;
  }
  // Within pruning just margin is required: bars and incumbents come out empty when left out,
  // while an empty pruning object is refused for the missing margin.
  auto pruned = Job::parse_json(job_with(R"(, "pruning": {"margin": 0.1})"));
  ASSERT_TRUE(pruned);
  // The job and its pruning are two separate layers, so both are asserted before the double
  // dereference below.
  ASSERT_TRUE(pruned->pruning);
  EXPECT_EQ(pruned->pruning->margin, 0.1);
  EXPECT_TRUE(pruned->pruning->bars.empty());
  EXPECT_TRUE(pruned->pruning->incumbents.empty());
}

TEST(JobRead, ReaderErrorsNameTheProblemAndItsPlace) {
  const std::string p = "job file is not valid JSON: ";
  // A complete JSON text that lacks a field is a job that is not complete.
  const std::string m = "job is invalid: ";
  // The column points at the last character read when the problem showed: the end of a bad number,
  // string or key, the opening bracket of an array that should not be there, or the closing brace
  // of an object that lacks a field. Lines and columns count from 1, except that empty input
  // reports column 0.
  struct Case {
    std::string text;
    std::string error;
  };
  // Worked example: in `, "maxParallel": 4294967296` the comma is column 73, the value starts at
  // 90 and its tenth digit is at 99, the column expected. A newline restarts the count, so the -1
  // on a second line ends at column 17. Reading stops at the first problem in text order: the text
  // with 2.5 also has a trailing comma before its closing brace, yet the 2.5 is what gets
  // reported.
  const Case cases[] = {
      {"", p + "syntax error while parsing value - unexpected end of input; expected '[', '{', "
               "or a literal at line 1 column 0"},
      {"{\"baseUrl\": x}", p + "syntax error while parsing value - invalid literal; last read: "
                               "'\"baseUrl\": x' at line 1 column 13"},
      {job_with("") + " {}", p + "trailing characters at line 1 column 75"},
      {"[1]", p + "invalid type: sequence, expected a map at line 1 column 1"},
      {"{\n  \"baseUrl\": \"u\",\n  \"maxParallel\": 2.5,\n}",
       p + "invalid type: floating point `2.5`, expected u32 at line 3 column 20"},
      {job_with(",\n\"maxParallel\": -1"),
       p + "invalid value: integer `-1`, expected u32 at line 2 column 17"},
      {job_with(", \"maxParallel\": 4294967296"),
       p + "invalid value: integer `4294967296`, expected u32 at line 1 column 99"},
      {job_with(", \"maxParallel\": 99999999999999999999"),
       p + "invalid value: integer `99999999999999999999`, expected u32 at line 1 column 109"},
      {job_with(", \"maxParallel\": \"8\""),
       p + "invalid type: string \"8\", expected u32 at line 1 column 92"},
      {job_with(", \"maxParallel\": null"),
       p + "invalid type: null, expected u32 at line 1 column 93"},
      {job_with(", \"gpuIds\": [0, 1.0]"),
       p + "invalid type: floating point `1.0`, expected u32 at line 1 column 91"},
      {job_with(", \"gpuIds\": null"),
       p + "invalid type: null, expected a sequence at line 1 column 88"},
      {job_with(", \"lockedClockMhz\": \"1410\""),
       p + "invalid type: string \"1410\", expected f64 at line 1 column 98"},
      {job_with(", \"lockedClockMhz\": 1e999"),
       p + "number overflow parsing '1e999' at line 1 column 97"},
      {R"({"baseUrl": null, "model": "m", "profile": "balanced"})",
       p + "invalid type: null, expected a string at line 1 column 16"},
      {R"({"baseUrl": 5})", p + "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"model": "m", "profile": "balanced"})",
       m + "missing field `baseUrl` at line 1 column 37"},
      {R"({"baseUrl": "u", "profile": "balanced"})",
       m + "missing field `model` at line 1 column 39"},
      {"{\"baseUrl\": \"u\", \"model\": \"m\"\n}",
       m + "missing field `profile` at line 2 column 1"},
      {job_with(", \"model\": \"n\""), p + "duplicate field `model` at line 1 column 81"},
      {job_with(", \"pruning\": {}"), m + "missing field `margin` at line 1 column 87"},
      {job_with(", \"pruning\": {\"margin\": 1, \"margin\": 2}"),
       p + "duplicate field `margin` at line 1 column 107"},
      {job_with(", \"pruning\": {\"margin\": true}"),
       p + "invalid type: boolean `true`, expected f64 at line 1 column 100"},
      {job_with(", \"pruning\": {\"margin\": 1, \"bars\": {\"x\": null}}"),
       p + "invalid type: null, expected f64 at line 1 column 117"},
      {job_with(", \"pruning\": {\"margin\": 1, \"incumbents\": {\"x\": 1.5}}"),
       p + "invalid type: floating point `1.5`, expected i64 at line 1 column 122"},
      {job_with(", \"pruning\": {\"margin\": 1, \"incumbents\": {\"x\": 9223372036854775808}}"),
       p + "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 138"},
      {job_with(", \"pruning\": [1]"),
       p + "invalid type: sequence, expected a map at line 1 column 86"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.error) << c.text;
}

TEST(JobRead, UnknownKeysAreIgnoredEvenWhenRepeated) {
  // Repetition is an error for known keys alone, so two `comment` members pass where two `model`
  // members are refused. Keys match by exact case, which makes `Model` unknown, and a `model`
  // nested inside an unknown value is neither read nor counted as a repeat. The job therefore
  // keeps "m".
  auto job = Job::parse_json(
      job_with(R"(, "comment": 1, "comment": {"model": [1, {"model": 2}]}, "Model": "x")"));
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->model, "m");
}

// The first four texts carry more than one fault, or the last one in line, and expect a single
// message, which fixes the order of the checks: suite, then profile, then objective, then baseUrl.
// Reordering the checks changes which message a user sees first.
TEST(JobValidate, ChecksRunInOrderAndNameTheValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The suite has to be exactly "bench-v2" or go on with a colon, after which the rest is not
  // compared here. A bare prefix test would let "bench-v20" through, and trimming would accept the
  // trailing space. An empty suite string is refused, although null counts as not given. Profile
  // and objective names are matched by case.
  const Case cases[] = {
      {R"({"baseUrl": "", "model": "m", "profile": "Balanced", "suite": "bench-v3"})",
       "suite version bench-v3 is not supported by this binary"},
      {R"({"baseUrl": "", "model": "m", "profile": "Balanced", "objective": "x"})",
       "job is invalid: unknown profile 'Balanced'"},
      {R"({"baseUrl": "", "model": "m", "profile": "balanced", "objective": "Serving"})",
       "job is invalid: unknown objective 'Serving'"},
      {R"({"baseUrl": "", "model": "m", "profile": "balanced"})",
       "job is invalid: baseUrl is empty"},
      {job_with(R"(, "suite": "bench-v20")"),
       "suite version bench-v20 is not supported by this binary"},
      {job_with(R"(, "suite": "bench-v2 ")"),
       "suite version bench-v2  is not supported by this binary"},
      {job_with(R"(, "suite": "")"), "suite version  is not supported by this binary"},
      {job_with(R"(, "suite": "bench-v2")"), "<ok>"},
      {job_with(R"(, "suite": "bench-v2:")"), "<ok>"},
      {job_with(R"(, "suite": "bench-v2:balanced:deadbeef")"), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.error) << c.text;

}

// A URL that cannot reach an engine is refused before anything is sent; the API root most
// clients are given is taken as the base.
TEST(JobValidate, BaseUrlNeedsASchemeAndMayBeTheApiRoot) {
  // The table joins acceptance and rewriting. A final "/v1" is cut off and recorded in
  // base_url_was_api_root, also when a slash follows it or a path comes before it. The match is on
  // a whole path segment, so "/v10" stays as it is and the flag stays false.
  const struct {
    const char* url;
    const char* base;  // empty: refused
    bool api_root;
  } cases[] = {
      {"//", "", false},
      {"127.0.0.1:8000", "", false},
      {"localhost:8000/v1", "", false},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000", false},
      {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000", true},
      {"https://gw.example/llm/v1/", "https://gw.example/llm", true},
      {"http://h/v10", "http://h/v10", false},
      {"user:pw-secret@127.0.0.1:8000/v1", "", false},
      {"ftp://user:pw-secret@h", "", false},
  };
  for (const auto& c : cases) {
    auto job = Job::parse_json(std::string(R"({"baseUrl": ")") + c.url +
                               R"(", "model": "m", "profile": "balanced"})");
    // An empty `base` stands for a refusal, so these rows check the message and then skip the
    // lines that read the job. Note that "//" gets the message about the scheme, whereas a baseUrl
    // of "" is reported as empty in the table above.
    if (std::string(c.base).empty()) {
      ASSERT_FALSE(job) << c.url;
      // Searches for part of the message, because the rest of it shows the URL in a form that
      // hides the password, which the next check looks at.
      EXPECT_NE(job.error().display().find("baseUrl must begin with http:// or https://"),
                std::string::npos);
      // The refusal shows the URL, never its password.
      EXPECT_EQ(job.error().display().find("pw-secret"), std::string::npos)
          << job.error().display();
      continue;
    }
    ASSERT_TRUE(job) << c.url << ": " << job.error().display();
    EXPECT_EQ(job->base_url, c.base) << c.url;
    EXPECT_EQ(job->base_url_was_api_root, c.api_root) << c.url;
  }
}

// Unknown keys stay ignored, each named with the known key it is closest to.
TEST(JobRead, UnknownKeysAreNamedWithTheNearestKnownOne) {
  // Seven members are unknown or worth a second look, and three get reported. `arrival`,
  // `workload` and `requestFields` are known keys, so they are not listed even though they are
  // null here. The misspelt member inside pruning shows that nested objects are searched as well.
  auto job = Job::parse_json(job_with(
      R"(, "maxParalel": 2, "arrival": null, "pruning": {"margin": 0.1, "marginn": 1}, "zzz": 1, "workload": null, "requestFields": null)"));
  ASSERT_TRUE(job) << job.error().display();
  // The count has to be asserted first, since the lines below index the list. It also proves that
  // the null members added no entries.
  ASSERT_EQ(job->unknown_keys.size(), 3u);
  EXPECT_EQ(job->unknown_keys[0].name, "maxParalel");
  EXPECT_EQ(job->unknown_keys[0].nearest, "maxParallel");
  // A nested key is reported by its path, and so is the suggestion, so a reader of the warning
  // knows which object to look in.
  EXPECT_EQ(job->unknown_keys[1].name, "pruning.marginn");
  EXPECT_EQ(job->unknown_keys[1].nearest, "pruning.margin");
  EXPECT_EQ(job->unknown_keys[2].name, "zzz");
  // "zzz" resembles no known key, and then `nearest` stays empty instead of offering a far-fetched
  // one.
  EXPECT_FALSE(job->unknown_keys[2].nearest);
}

// Explicit points: the concurrencies and the requests per point a job may name, checked.
TEST(JobRead, ExplicitPoints) {
  // The list 1, 8, 3 is deliberately out of order: the job keeps the concurrencies as written,
  // neither sorted nor reduced.
  auto job = Job::parse_json(job_with(R"(, "concurrencies": [1, 8, 3], "requestsPerPoint": 40)"));
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->concurrencies, (std::vector<std::uint32_t>{1, 8, 3}));
  EXPECT_EQ(job->requests_per_point, 40u);
  // An empty list is an error and not the same as leaving the member out. A zero in the list is
  // refused with its index, unlike a maxParallel of 0, which is quietly raised to 1.
  EXPECT_NE(failure_of(job_with(R"(, "concurrencies": [])")).find("concurrencies is empty"),
            std::string::npos);
  EXPECT_NE(failure_of(job_with(R"(, "concurrencies": [0])")).find("concurrencies[0]"),
            std::string::npos);
  EXPECT_NE(failure_of(job_with(R"(, "requestsPerPoint": 0)")).find("requestsPerPoint"),
            std::string::npos);
  // The arrival object is valid here, so the refusal can come just from combining concurrencies
  // with the open-loop objective.
  EXPECT_NE(failure_of(job_with(R"(, "objective": "rate", "arrival": {"rates": [1]}, "concurrencies": [2])"))
                .find("concurrencies applies to the closed-loop objectives"),
            std::string::npos);
  // A workload of the user's own needs no profile: balanced's caps and SLO.
  auto no_profile = Job::parse_json(
      R"({"baseUrl": "http://e", "model": "m", "workload": {"synthetic": {}}})");
  ASSERT_TRUE(no_profile) << no_profile.error().display();
  EXPECT_EQ(no_profile->profile, v2::LoadProfile::Balanced);
  // The flag separates a profile filled in by the reader from "balanced" written in the job, which
  // the profile value alone cannot show.
  EXPECT_TRUE(no_profile->profile_defaulted);
}

// The kind depends on the step that failed. Unclosed text is JobJson, a well-formed job for
// another suite is UnsupportedSuite, and a bad member value is JobInvalid. The suite has a kind of
// its own, so callers can tell a version mismatch from a mistake in the job.
TEST(JobValidate, ErrorKindsFollowTheFailingStep) {
  EXPECT_EQ(Job::parse_json("{").error().kind(), ErrorKind::JobJson);
  EXPECT_EQ(Job::parse_json(job_with(R"(, "suite": "x")")).error().kind(),
            ErrorKind::UnsupportedSuite);
  EXPECT_EQ(Job::parse_json(job_with(R"(, "objective": "x")")).error().kind(),
            ErrorKind::JobInvalid);
}

// The open-loop job: every bad arrival field is refused with a message naming it, and a good
// one is carried with its defaults.
TEST(JobArrival, FieldsAreCheckedAndNamed) {
  // Wraps an arrival value in a rate job. The arrival value starts at column 125, which is where
  // the case "[1]" is reported, and the other columns in this table follow from it. maxParallel is
  // set to 8 so that the check on max_in_flight below can show it has no influence.
  const auto rate = [](const std::string& arrival) {
    return job_with(R"(, "objective": "rate", "maxParallel": 8, "arrival": )" + arrival);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // The prefix tells two stages apart. A wrong type or a repeated key is found by the reader and
  // carries a line and column; a value of the right type but out of range is found by validation
  // and names the field instead. A point's length counts the gaps between requests: 100000
  // requests at 0.5 per second take 99999 / 0.5 = 199998 s, over the limit of 86400, while the
  // rate of 10 before it takes 9999.9 s and passes.
  const Case cases[] = {
      {rate(R"({"rates": [10, 20.5]})"), "<ok>"},
      {rate(R"({"rates": "sweep", "process": "gamma", "burstiness": 0.5})"), "<ok>"},
      {rate(R"({"rates": [1], "process": null, "burstiness": null, "requests": null})"), "<ok>"},
      {job_with(R"(, "objective": "rate")"),
       "job is invalid: objective 'rate' needs an arrival object"},
      {job_with(R"(, "objective": "rate", "arrival": null)"),
       "job is invalid: objective 'rate' needs an arrival object"},
      {job_with(R"(, "objective": "serving", "arrival": {"rates": [1]})"),
       "job is invalid: arrival is only for objective 'rate'"},
      {job_with(R"(, "arrival": {"rates": [1]})"),
       "job is invalid: arrival is only for objective 'rate'"},
      {rate("{}"), "job is invalid: arrival.rates is missing"},
      {rate(R"({"rates": []})"), "job is invalid: arrival.rates is empty"},
      {rate(R"({"rates": [5, 0]})"),
       "job is invalid: arrival.rates[1] must be from 0.01 to 1000000 requests per second"},
      {rate(R"({"rates": [-2]})"),
       "job is invalid: arrival.rates[0] must be from 0.01 to 1000000 requests per second"},
      // Absurd values that would overflow the schedule or sleep for years are refused by name.
      {rate(R"({"rates": [1e-11]})"),
       "job is invalid: arrival.rates[0] must be from 0.01 to 1000000 requests per second"},
      {rate(R"({"rates": [5, 1e7]})"),
       "job is invalid: arrival.rates[1] must be from 0.01 to 1000000 requests per second"},
      {rate(R"({"rates": [1], "requests": 4294967295})"),
       "job is invalid: arrival.requests must be from 1 to 100000"},
      {rate(R"({"rates": [10, 0.5], "requests": 100000})"),
       "job is invalid: arrival.rates[1] spreads 100000 arrival.requests over 199998 s; a rate "
       "point lasts at most 86400 s"},
      {rate(R"({"rates": [1], "process": "gamma", "burstiness": 1000})"),
       "job is invalid: arrival.burstiness must be from 0.01 to 100"},
      {rate(R"({"rates": "Sweep"})"),
       "job is invalid: arrival.rates must be an array of rates or \"sweep\", not 'Sweep'"},
      {rate(R"({"rates": 5})"),
       "job file is not valid JSON: arrival.rates: invalid type: integer `5`, expected a "
       "sequence of numbers or a string at line 1 column 135"},
      {rate(R"({"rates": [1, "2"]})"),
       "job file is not valid JSON: arrival.rates: invalid type: string \"2\", expected f64 at "
       "line 1 column 141"},
      {rate(R"({"rates": [1], "process": "uniform"})"),
       "job is invalid: unknown arrival.process 'uniform'"},
      {rate(R"({"rates": [1], "burstiness": 2})"),
       "job is invalid: arrival.burstiness is only for process 'gamma'"},
      {rate(R"({"rates": [1], "process": "constant", "burstiness": 1})"),
       "job is invalid: arrival.burstiness is only for process 'gamma'"},
      {rate(R"({"rates": [1], "process": "gamma", "burstiness": 0})"),
       "job is invalid: arrival.burstiness must be from 0.01 to 100"},
      {rate(R"({"rates": [1], "requests": 0})"),
       "job is invalid: arrival.requests must be from 1 to 100000"},
      {rate(R"({"rates": [1], "requests": 2.5})"),
       "job file is not valid JSON: arrival.requests: invalid type: floating point `2.5`, "
       "expected u32 at line 1 column 154"},
      {rate(R"({"rates": [1], "maxInFlight": 0})"),
       "job is invalid: arrival.maxInFlight must be at least 1"},
      {rate(R"({"rates": [1], "maxInFlight": -1})"),
       "job file is not valid JSON: arrival.maxInFlight: invalid value: integer `-1`, expected "
       "u32 at line 1 column 156"},
      {rate(R"({"rates": [1], "rates": [2]})"),
       "job file is not valid JSON: duplicate field `rates` at line 1 column 146"},
      {rate("[1]"),
       "job file is not valid JSON: invalid type: sequence, expected a map at line 1 "
       "column 125"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.error) << c.text;

  // The unknown `comment` inside arrival is skipped just as one at the top level is. With the
  // string "sweep" no rates are given, and sweep() is how later code asks for that case.
  auto sweep = Job::parse_json(rate(R"({"rates": "sweep", "comment": [1]})"));
  ASSERT_TRUE(sweep) << sweep.error().display();
  ASSERT_TRUE(sweep->arrival);
  EXPECT_EQ(sweep->objective, v2::Objective::Rate);
  EXPECT_TRUE(sweep->arrival->sweep());
  // Process and burstiness are filled in even though the job names neither, so they can be read
  // without a check. `requests` stays empty instead, which keeps a count chosen by the user apart
  // from a default.
  EXPECT_EQ(sweep->arrival->process, tavrin::arrival::Process::Poisson);
  EXPECT_EQ(sweep->arrival->burstiness, 1.0);
  EXPECT_FALSE(sweep->arrival->requests);
  // No cap below the schedule unless the job gives one: maxParallel does not bound a rate.
  EXPECT_EQ(sweep->arrival->max_in_flight, MAX_IN_FLIGHT_DEFAULT);
  EXPECT_FALSE(sweep->arrival->max_in_flight_given);

  // Here the given values replace the defaults just checked. The rates stay in written order, 250
  // before 0.5, and the point at 0.5 lasts 299 / 0.5 = 598 s, well inside the limit. A maxInFlight
  // of 2 is kept although maxParallel is 8.
  auto given = Job::parse_json(rate(
      R"({"rates": [250, 0.5], "process": "gamma", "burstiness": 4, "requests": 300,
          "maxInFlight": 2})"));
  ASSERT_TRUE(given) << given.error().display();
  EXPECT_EQ(given->arrival->rates, (std::vector<double>{250, 0.5}));
  EXPECT_EQ(given->arrival->process, tavrin::arrival::Process::Gamma);
  EXPECT_EQ(given->arrival->burstiness, 4.0);
  EXPECT_EQ(given->arrival->requests, 300u);
  EXPECT_EQ(given->arrival->max_in_flight, 2u);
  EXPECT_TRUE(given->arrival->max_in_flight_given);
  // Without the rate objective there is no arrival at all, not one filled with defaults, so code
  // for closed-loop jobs must not dereference it.
  EXPECT_FALSE(Job::parse_json(job_with(R"(, "objective": "serving")"))->arrival);
}

// A trace workload is its own schedule: the arrival object may be left out or bound only the
// requests in flight.
TEST(JobArrival, TraceWorkloadIsTheSchedule) {
  struct Case {
    std::string extra;
    std::string error;  // "<ok>", else the message
  };
  // Under a trace, rates, process and requests are refused one by one, since the timestamps
  // already decide them, and maxInFlight is the one member still taken. A missing or null arrival
  // is accepted here, although the same job without a trace is told that it needs one. The
  // objective has to be "rate", so leaving it out fails like naming another.
  const Case cases[] = {
      {R"(, "objective": "rate")", "<ok>"},
      {R"(, "objective": "rate", "arrival": null)", "<ok>"},
      {R"(, "objective": "rate", "arrival": {"maxInFlight": 3})", "<ok>"},
      {R"(, "objective": "throughput")",
       "job is invalid: workload.format \"trace\" or \"mooncake\" is replayed at its timestamps "
       "and needs \"objective\": \"rate\" (the flag --objective rate)"},
      {"", "job is invalid: workload.format \"trace\" or \"mooncake\" is replayed at its "
           "timestamps and needs \"objective\": \"rate\" (the flag --objective rate)"},
      {R"(, "objective": "rate", "arrival": {"rates": [5]})",
       "job is invalid: arrival.rates does not apply to a trace workload: the trace is the "
       "schedule (with flags: --objective rate, no --rate)"},
      {R"(, "objective": "rate", "arrival": {"rates": "sweep"})",
       "job is invalid: arrival.rates does not apply to a trace workload: the trace is the "
       "schedule (with flags: --objective rate, no --rate)"},
      {R"(, "objective": "rate", "arrival": {"process": "constant"})",
       "job is invalid: arrival.process does not apply to a trace workload: the trace is the "
       "schedule (with flags: --objective rate, no --rate)"},
      {R"(, "objective": "rate", "arrival": {"requests": 5})",
       "job is invalid: arrival.requests does not apply to a trace workload: the trace is the "
       "schedule (with flags: --objective rate, no --rate)"},
      {R"(, "objective": "rate", "arrival": {"maxInFlight": 0})",
       "job is invalid: arrival.maxInFlight must be at least 1"},
  };
  for (const auto& c : cases) {
    // The second argument says that the workload is a trace. The text itself holds no workload
    // member, so this argument alone switches the rules from those of the previous test.
    auto job = Job::parse_json(job_with(R"(, "maxParallel": 6)" + c.extra), true);
    EXPECT_EQ(job ? "<ok>" : job.error().display(), c.error) << c.extra;
    // A refused case ends here after its message was compared; the checks below read the job and
    // hold for the accepted rows.
    if (!job) continue;
    ASSERT_TRUE(job->arrival);
    // The arrival exists even where the job gave none or null, because the trace itself makes this
    // an open-loop job.
    EXPECT_TRUE(job->arrival->trace);
    // No rates are held here, and that must not be taken for a sweep: a trace and a sweep are two
    // separate ways of having no rate list.
    EXPECT_FALSE(job->arrival->sweep());
    // Derived from the text instead of a table column. Among the accepted rows the one that
    // mentions maxInFlight sets it to 3; the row that sets it to 0 was refused above and does not
    // get this far. Otherwise the default applies, not the maxParallel of 6.
    const bool given = c.extra.find("maxInFlight") != std::string::npos;
    EXPECT_EQ(job->arrival->max_in_flight, given ? 3u : MAX_IN_FLIGHT_DEFAULT);
    EXPECT_EQ(job->arrival->max_in_flight_given, given);
  }
}

}  // namespace

namespace tavrin::job {
namespace {

// Request fields keep their JSON structure, nested objects included, and can be looked up by path.
// Headers become pairs of name and value, with the spelling of the name as written: case is
// ignored for comparing names, not for sending them.
TEST(JobRequestExtras, FieldsAndHeadersAreCarried) {
  auto job = Job::parse_json(R"({"baseUrl": "http://e", "model": "m", "profile": "balanced",
      "requestFields": {"chat_template_kwargs": {"enable_thinking": false}, "top_p": 0.95},
      "requestHeaders": {"X-Tenant": "blue", "x-route": "a b"}})");
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->request.fields["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(job->request.fields["top_p"], 0.95);
  ASSERT_EQ(job->request.headers.size(), 2u);
  EXPECT_EQ(job->request.headers[0], (std::pair<std::string, std::string>{"X-Tenant", "blue"}));
  // A job that names neither member reports an empty set of extras.
  EXPECT_TRUE(Job::parse_json(R"({"baseUrl": "http://e", "model": "m", "profile": "balanced"})")
                  ->request.empty());
}

// Every field and header the harness sets itself is refused by name, and no header can carry
// a line of its own.
TEST(JobRequestExtras, OwnedNamesAndUnsafeHeadersAreRefused) {
  // Builds its own base job instead of using job_with. The literal already ends in a comma, so
  // `extra` has to be at least one member without a comma in front, and an empty string would not
  // be valid JSON.
  const auto error_of = [](const std::string& extra) {
    auto job = Job::parse_json(R"({"baseUrl": "http://e", "model": "m", "profile": "balanced", )" + extra + "}");
    return job ? std::string("accepted") : job.error().display();
  };
  // Walks the harness's own list, so a name added to OWNED_FIELDS is tested without touching this
  // file. The value is 1 whatever type the field takes, which works because the name alone decides
  // the refusal.
  for (std::string_view field : OWNED_FIELDS) {
    const std::string key(field);
    EXPECT_NE(error_of(R"("requestFields": {")" + key + R"(": 1})").find("requestFields." + key),
              std::string::npos)
        << key;
  }
  // Fields the harness does not set but that would change what a request measures: several
  // choices, the prompt as output, a second length limit, per-token extras.
  const std::pair<const char*, const char*> measuring[] = {
      {R"("n": 2)", "requestFields.n asks for several choices per request"},
      {R"("best_of": 3)", "requestFields.best_of makes the engine generate several sequences"},
      {R"("use_beam_search": true)", "requestFields.use_beam_search makes the engine generate"},
      {R"("echo": true)", "requestFields.echo sends the prompt back as output"},
      {R"("suffix": "end")", "requestFields.suffix adds text to the prompt"},
      {R"("logprobs": 5)", "requestFields.logprobs adds log-probabilities to every token"},
      {R"("top_logprobs": 2)", "requestFields.top_logprobs adds log-probabilities"},
      {R"("max_completion_tokens": 8)", "requestFields.max_completion_tokens is a second length limit"},
  };
  for (const auto& [field, said] : measuring) {
    // An allowed field comes first, so the check has to go past it and cannot stop at the first
    // member. The two searches below then look for the reason given for this field and the ending
    // shared by the whole group.
    const std::string error = error_of(R"("requestFields": {"top_p": 0.9, )" + std::string(field) + "}");
    EXPECT_NE(error.find(std::string(said)), std::string::npos) << error;
    EXPECT_NE(error.find("changes what is measured"), std::string::npos) << error;
  }
  // The spellings mix lower, upper and title case, since the names are matched without regard to
  // case. The message is expected to quote the header as the job wrote it.
  for (const char* header : {"Authorization", "content-type", "CONTENT-LENGTH", "Host",
                             "Transfer-Encoding", "connection"}) {
    EXPECT_NE(error_of(R"("requestHeaders": {")" + std::string(header) + R"(": "x"})")
                  .find(std::string("requestHeaders.") + header),
              std::string::npos)
        << header;
  }
  // The Messages API's own headers are the harness's on that API only: a gateway may well
  // want an x-api-key of the user's on the others.
  const std::string messages = R"("workload": {"file": "p.jsonl", "api": "messages"}, )";
  for (const char* header : {"anthropic-version", "X-Api-Key"}) {
    const std::string headers = R"("requestHeaders": {")" + std::string(header) + R"(": "x"})";
    // With the messages API the header is refused as one the harness sets; the same header with
    // the chat API is accepted a few lines below. The refusal thus depends on the workload's api
    // member, and the header list cannot be checked without it.
    EXPECT_NE(error_of(messages + headers).find(std::string("requestHeaders.") + header + " is set by the harness"),
              std::string::npos)
        << header;
    EXPECT_EQ(error_of(R"("workload": {"file": "p.jsonl", "api": "chat"}, )" + headers), "accepted") << header;
  }
  // In the raw string \r\n is a JSON escape, so the decoded value holds a real carriage return and
  // line feed. The check has to look at the decoded value: sent as it is, this one would end the
  // header and start a second one.
  EXPECT_NE(error_of(R"("requestHeaders": {"X-A": "v\r\nX-Injected: 1"})").find("line breaks"),
            std::string::npos);
  EXPECT_NE(error_of(R"("requestHeaders": {"Bad Name": "v"})").find("not a valid HTTP header name"),
            std::string::npos);
  EXPECT_NE(error_of(R"("requestHeaders": {"X-A": 3})").find("must be a string"), std::string::npos);
  // Names without regard to case: the same header twice is refused by both names.
  for (const char* twice : {R"({"X-Tenant": "a", "x-tenant": "b"})", R"({"user-agent": "a", "User-Agent": "b"})"}) {
    const std::string error = error_of(std::string(R"("requestHeaders": )") + twice);
    EXPECT_NE(error.find("again (header names have no case)"), std::string::npos) << error;
  }
  EXPECT_NE(error_of(R"("requestFields": [1])").find("must be an object"), std::string::npos);
}

// No value of a job nests deeper than MAX_JOB_DEPTH levels, wherever it is (a member the job
// reads, one read elsewhere, an unknown one): beyond that the job is refused, naming its key,
// before anything builds or copies the value.
TEST(JobRequestExtras, NestingIsBoundedAndNamed) {
  // Puts `levels` openers before a 1 and as many closers after it: two levels of "[" and "]" give
  // [[1]]. An opener may carry a key, as {"a": does, to nest objects instead of arrays.
  const auto nested = [](std::size_t levels, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string deepest = " nests deeper than 64 levels of objects and arrays";
  // `error` is searched for inside the message, so a row may leave out the position. The first
  // refused row includes it to fix where the count ends.
  struct Case {
    const char* name;
    std::string member;  // a member of the job object (itself the first level)
    std::string error;   // empty: accepted
  };
  // The job object is level 1, so 63 nested objects reach level 64 and pass, and 64 reach level 65
  // and fail. For column 394: the value starts at column 79, each {"a": is 5 characters long, and
  // the 64th one begins at 79 + 63 * 5 = 394. The very deep rows would exhaust the stack of a
  // recursive reader if the depth were not checked before the value is built.
  const Case cases[] = {
      {"fields at the bound", R"("requestFields": )" + nested(63, R"({"a":)", "}"), ""},
      {"fields one past it", R"("requestFields": )" + nested(64, R"({"a":)", "}"),
       "requestFields" + deepest + " at line 1 column 394"},
      {"fields 100,000 deep", R"("requestFields": {"x":)" + nested(100000, "[", "]") + "}",
       "requestFields" + deepest},
      {"an unknown key", R"("extra": )" + nested(20000, R"({"k":)", "}"), "extra" + deepest},
      {"a workload", R"("workload": {"synthetic": )" + nested(70, "[", "]") + "}",
       "workload" + deepest},
      {"an array the job reads", R"("gpuIds": )" + nested(65, "[", "]"), "gpuIds" + deepest},
  };
  for (const Case& c : cases) {
    const std::string text =
        R"({"baseUrl": "http://e", "model": "m", "profile": "balanced", )" + c.member + "}";
    auto job = Job::parse_json(text);
    if (c.error.empty()) {
      EXPECT_TRUE(job) << c.name << ": " << job.error().display();
      // parse_json and check_depth have to agree at the bound, so the same text is also given to
      // check_depth directly.
      EXPECT_TRUE(check_depth(text)) << c.name;
      continue;
    }
    ASSERT_FALSE(job) << c.name;
    // Too much depth is JobInvalid and not JobJson, because the text is well-formed JSON that
    // breaks a rule of the job.
    EXPECT_EQ(job.error().kind(), ErrorKind::JobInvalid) << c.name;
    EXPECT_NE(job.error().display().find(c.error), std::string::npos)
        << c.name << ": " << job.error().display();
  }
  // Text that is not JSON is the reader's to describe, whatever its depth.
  EXPECT_TRUE(check_depth("{\"a\": [[[1}"));
  // Without an object around it there is no key to name, so the message speaks of "the job text".
  // No job object takes up the first level here either, which is why 65 arrays, not 64, are needed
  // to go over the bound.
  EXPECT_FALSE(check_depth(nested(65, "[", "]")));
  EXPECT_NE(check_depth(nested(65, "[", "]")).error().display().find("the job text" + deepest),
            std::string::npos);
}

// A header value held in an environment variable (a Kubernetes Secret mounted as one): read
// when the job is, refused by name when unset, checked as a written value is.
TEST(JobRequestExtras, HeaderValueFromAnEnvironmentVariable) {
  // A fixed lookup replaces the process environment, so the result does not depend on where the
  // test runs. It tells an unset name (nullopt) from one set to the empty string, and the two have
  // different messages below.
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "GATEWAY_TOKEN") return "tok-3f9a";
    if (name == "BROKEN") return "a\r\nX-Injected: 1";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  // One column holds either the header value or the whole error, and the loop picks the comparison
  // by whether the job parsed. An object with any member besides `env` is refused as a whole, and
  // an empty name gets that same message, before any lookup. The value of BROKEN passes the lookup
  // and then fails the line break check, so values from the environment are checked after they are
  // read.
  const struct {
    std::string value;
    std::string outcome;  // the header's value, or the error
  } cases[] = {
      {R"({"env": "GATEWAY_TOKEN"})", "tok-3f9a"},
      {R"("${env:GATEWAY_TOKEN}")", "${env:GATEWAY_TOKEN}"},  // a string is taken as written
      {R"({"env": "UNSET"})",
       "job is invalid: requestHeaders.X-Token names the environment variable UNSET, which is "
       "not set"},
      {R"({"env": "EMPTY"})",
       "job is invalid: requestHeaders.X-Token names the environment variable EMPTY, which is "
       "empty"},
      {R"({"env": ""})",
       "job is invalid: requestHeaders.X-Token must be a string or {\"env\": \"NAME\"}"},
      {R"({"env": "GATEWAY_TOKEN", "default": "x"})",
       "job is invalid: requestHeaders.X-Token must be a string or {\"env\": \"NAME\"}"},
      {R"({"env": "BROKEN"})",
       "job is invalid: requestHeaders.X-Token must not hold line breaks or control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The second argument stays false, as no trace is involved; it is written out to reach the
    // third, the lookup.
    auto job = Job::parse_json(R"({"baseUrl": "http://e", "model": "m", "profile": "balanced",
        "requestHeaders": {"X-Token": )" + c.value + "}}",
                               false, env);
    // Comparing with the same column also catches a wrong refusal: a message in place of the
    // expected token does not match.
    if (!job) {
      EXPECT_EQ(job.error().display(), c.outcome);
      continue;
    }
    ASSERT_EQ(job->request.headers.size(), 1u);
    EXPECT_EQ(job->request.headers[0].second, c.outcome);
  }
}

// The sampler of the engine's metrics: on every 500 ms at the base URL's /metrics unless the
// job says otherwise; what it says is checked and named.
TEST(JobEngineMetrics, DefaultsAndCheckedFields) {
  // The base URL ends in "/v1", yet the metrics address has none: the default is built from the
  // base after the API root is cut off.
  auto plain = Job::parse_json(R"({"baseUrl": "http://e:8000/v1", "model": "m", "profile": "balanced"})");
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->engine_metrics.interval_ms, 500u);
  EXPECT_EQ(plain->engine_metrics.urls, std::vector<std::string>{"http://e:8000/metrics"});
  EXPECT_FALSE(plain->engine_metrics.credentials_everywhere);

  // An interval of 0 has to be carried as 0 and not replaced by the default of 500. The given URLs
  // replace the default one, they are not added to it, and they may name other hosts than the base
  // URL.
  auto own = Job::parse_json(R"({"baseUrl": "http://e", "model": "m", "profile": "balanced",
      "metricsIntervalMs": 0, "metricsUrls": ["http://a:1/metrics", "https://b/m"],
      "metricsCredentials": "include"})");
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(own->engine_metrics.interval_ms, 0u);
  EXPECT_EQ(own->engine_metrics.urls,
            (std::vector<std::string>{"http://a:1/metrics", "https://b/m"}));
  // Proves that the three metrics members count as known keys; otherwise a correct job would be
  // warned about them.
  EXPECT_TRUE(own->unknown_keys.empty());
  EXPECT_TRUE(own->engine_metrics.credentials_everywhere);

  // The interval takes whole numbers alone: a negative, a fraction and a string get the same
  // message, as does 3600001, one millisecond over an hour. An empty URL list is refused and does
  // not fall back to the default. Errors about a single URL carry its index, so in a list of two
  // the second is named as metricsUrls[1].
  const std::pair<const char*, const char*> refused[] = {
      {R"("metricsIntervalMs": -1)", "metricsIntervalMs must be a whole number"},
      {R"("metricsIntervalMs": 2.5)", "metricsIntervalMs must be a whole number"},
      {R"("metricsIntervalMs": 3600001)", "metricsIntervalMs must be a whole number"},
      {R"("metricsIntervalMs": "500")", "metricsIntervalMs must be a whole number"},
      {R"("metricsUrls": [])", "metricsUrls must be a list of one or more URLs"},
      {R"("metricsUrls": "http://a/metrics")", "metricsUrls must be a list"},
      {R"("metricsUrls": ["http://a/metrics", 3])", "metricsUrls[1] must be a string"},
      {R"("metricsUrls": ["a:9000/metrics"])", "metricsUrls[0] must begin with http://"},
      {R"("metricsCredentials": "all")", "metricsCredentials must be \"same-origin\""},
      {R"("metricsCredentials": true)", "metricsCredentials must be \"same-origin\""},
  };
  // Only part of the message is compared, so the rest of the sentence can change without breaking
  // these rows.
  for (const auto& [extra, said] : refused) {
    auto job = Job::parse_json(R"({"baseUrl": "http://e", "model": "m", "profile": "balanced", )" +
                               std::string(extra) + "}");
    ASSERT_FALSE(job) << extra;
    EXPECT_NE(job.error().display().find(said), std::string::npos) << job.error().display();
  }
}

}  // namespace
}  // namespace tavrin::job

namespace tavrin::job {
namespace {

// A rate job with the given shard object (and arrival rates).
std::string shard_job(const std::string& shard, const std::string& rates = "[100]") {
  return R"({"baseUrl": "http://127.0.0.1:8000", "model": "m", "profile": "balanced",
             "objective": "rate", "arrival": {"rates": )" +
         rates + R"(}, "shard": )" + shard + "}";
}

// Three names are set and any other is unset. With the count of 3 used below, "2" is the highest
// valid index, "3" is the first one past it, and "two" is not a number at all.
std::optional<std::string> env_of(const std::string& name) {
  if (name == "JOB_COMPLETION_INDEX") return "2";
  if (name == "WORDS") return "two";
  if (name == "BIG") return "3";
  return std::nullopt;
}

// The job without its shard, then its shard read with env_of.
std::string shard_failure(const std::string& text) {
  Expected<RawJob> raw = parse_raw(text);
  if (!raw) return raw.error().display();
  Expected<Job> job = Job::from_raw(std::move(raw).value());
  if (!job) return job.error().display();
  Expected<std::optional<Shard>> shard = read_shard(text, *job, env_of);
  return shard ? "<ok>" : shard.error().display();
}

TEST(JobShard, IndexCountAndEpochAreRead) {
  const std::string text =
      shard_job(R"({"index": 1, "count": 3, "startAt": "2026-05-01T14:00:00.25+02:00"})");
  Expected<Job> job = Job::parse_json(text);
  ASSERT_TRUE(job) << job.error().display();
  ASSERT_TRUE(job->shard);
  EXPECT_EQ(job->shard->index, 1u);
  EXPECT_EQ(job->shard->count, 3u);
  EXPECT_FALSE(job->shard->index_env);
  // The offset is applied and the fraction kept to the nanosecond: 14:00:00.25 at +02:00 is
  // 12:00:00.250000000 in UTC. The text as written is stored next to it, so messages can quote
  // what the user gave.
  EXPECT_EQ(rfc3339_ns(job->shard->start_at), "2026-05-01T12:00:00.250000000Z");
  EXPECT_EQ(job->shard->start_at_text, "2026-05-01T14:00:00.25+02:00");
  EXPECT_TRUE(job->unknown_keys.empty());

  const std::string by_env = shard_job(
      R"({"indexEnv": "JOB_COMPLETION_INDEX", "count": 3, "startAt": "2026-05-01T12:00:00Z"})");
  // Reuses the job parsed above, which fits because the two texts differ in the shard object
  // alone. The index now comes from the variable, whose "2" is below the count of 3, and the
  // variable's name is kept beside it.
  Expected<std::optional<Shard>> shard = read_shard(by_env, *job, env_of);
  ASSERT_TRUE(shard) << shard.error().display();
  EXPECT_EQ((*shard)->index, 2u);
  EXPECT_EQ((*shard)->index_env, "JOB_COMPLETION_INDEX");
  EXPECT_FALSE(Job::parse_json(job_with(""))->shard);
}

TEST(JobShard, RefusalsNameTheField) {
  const std::string at = R"("startAt": "2026-05-01T12:00:00Z")";
  // An index runs from 0 to count - 1, so a count of 3 allows up to 2. The count is also held to
  // the requests of a point: 101 clients for 100 requests leave one with nothing to send. The
  // three far years test the time range: a signed 64-bit count of nanoseconds reaches about 292
  // years either way from 1970, so the instants have to be refused by comparison and not wrapped
  // into a believable time. An unknown shard member is refused, whereas elsewhere unknown keys are
  // just reported.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {shard_job(R"({"index": 0, "count": 2, )" + at + "}", R"("sweep")"),
       "job is invalid: shard cannot split arrival.rates \"sweep\": a sweep chooses each rate "
       "from the points measured so far, which no single client has; give the rates"},
      {job_with(R"(, "objective": "serving", "shard": {"index": 0, "count": 2, )" + at + "}"),
       "job is invalid: shard splits a rate load: it needs objective 'rate' with arrival.rates "
       "or a trace"},
      {shard_job("[1]"), "job is invalid: shard must be an object"},
      {shard_job(R"({"index": 0, )" + at + "}"), "job is invalid: shard.count is missing"},
      {shard_job(R"({"index": 0, "count": 0, )" + at + "}"),
       "job is invalid: shard.count must be a whole number from 1 to 1024"},
      {shard_job(R"({"index": 0, "count": 101, )" + at + "}"),
       "job is invalid: shard.count is 101, more than the 100 requests of a point: some "
       "clients would send none"},
      {shard_job(R"({"index": 3, "count": 3, )" + at + "}"),
       "job is invalid: shard.index must be a whole number from 0 to 2"},
      {shard_job(R"({"count": 3, )" + at + "}"),
       "job is invalid: shard needs exactly one of shard.index and shard.indexEnv"},
      {shard_job(R"({"index": 0, "indexEnv": "JOB_COMPLETION_INDEX", "count": 3, )" + at + "}"),
       "job is invalid: shard needs exactly one of shard.index and shard.indexEnv"},
      {shard_job(R"({"indexEnv": "UNSET", "count": 3, )" + at + "}"),
       "job is invalid: shard.indexEnv names UNSET, which is not set"},
      {shard_job(R"({"indexEnv": "WORDS", "count": 3, )" + at + "}"),
       "job is invalid: shard.indexEnv names WORDS, which holds 'two', not a whole number "
       "below shard.count 3"},
      {shard_job(R"({"indexEnv": "BIG", "count": 3, )" + at + "}"),
       "job is invalid: shard.indexEnv names BIG, which holds '3', not a whole number below "
       "shard.count 3"},
      {shard_job(R"({"index": 0, "count": 3})"), "job is invalid: shard.startAt is missing"},
      {shard_job(R"({"index": 0, "count": 3, "startAt": "2026-05-01 12:00:00"})"),
       "job is invalid: shard.startAt must be an RFC 3339 instant with its offset, such as "
       "\"2026-05-01T12:00:00Z\""},
      {shard_job(R"({"index": 0, "count": 3, "startAt": "2026-02-30T12:00:00Z"})"),
       "job is invalid: shard.startAt must be an RFC 3339 instant with its offset, such as "
       "\"2026-05-01T12:00:00Z\""},
      // Beyond the instants a nanosecond clock holds (2262): no host's clock reaches them.
      {shard_job(R"({"index": 0, "count": 3, "startAt": "2611-07-09T00:00:00Z"})"),
       "job is invalid: shard.startAt 2611-07-09T00:00:00Z is more than a day ahead of this "
       "host's clock: give every client an instant a few minutes ahead"},
      {shard_job(R"({"index": 0, "count": 3, "startAt": "9999-12-31T23:59:59.999+00:00"})"),
       "job is invalid: shard.startAt 9999-12-31T23:59:59.999+00:00 is more than a day ahead of "
       "this host's clock: give every client an instant a few minutes ahead"},
      {shard_job(R"({"index": 0, "count": 3, "startAt": "1000-01-01T00:00:00Z"})"),
       "job is invalid: shard.startAt 1000-01-01T00:00:00Z is long past on this host's clock: "
       "give every client an instant a few minutes ahead"},
      {shard_job(R"({"index": 0, "count": 3, "start": 1, )" + at + "}"),
       "job is invalid: shard.start is not a shard field (index, indexEnv, count, startAt)"},
  };
  // Compares the full message, so a change in the order of the shard checks shows up here when a
  // text could fail more than one of them.
  for (const auto& c : cases) EXPECT_EQ(shard_failure(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tavrin::job
