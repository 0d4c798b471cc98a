/*
 * Checks the command line at two levels. Some tests call the parsers and the job-flag functions
 * directly and compare the values they return; others run the built binary and compare its whole
 * stdout, stderr and exit status. Flags pass through two steps, first read one by one into a
 * JobFlags, then applied together to a JSON job, and either step can refuse them. The later tests
 * cover the merge command, the bounds on saved files that merge and report read, and the window in
 * which a shard's start instant is accepted.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/spawn.h"
#include "job/job.h"
#include "main/shard_start.h"
#include "suite/v2/suite.h"

namespace {

using tavrin::Args;
using tavrin::JobFlags;
using tavrin::Status;
using tavrin::apply_job_flags;
using tavrin::set_job_flag;
using tavrin::InfoOption;
using tavrin::testing::run_binary;

// 64 hex digits, the length of a SHA-256 digest; the cases below lengthen, shorten or spoil it by
// one character.
const std::string kDigest(64, 'a');
const std::string kUsage = tavrin::info_text(InfoOption::Help);

// The report command's help word for word, so a change to that text has to be made here too.
const std::string kReportUsage =
    "usage: tavrin-bench report RUN.jsonl [RUN.jsonl ...] [--out FILE.html] [--csv FILE.csv]\n"
    "(at least one of --out and --csv)\n";

// Evidence counts only when it ends in a lower-case "sha256:" and exactly 64 hex digits of either
// case. With an "@" before it, the image reference must hold something other than blanks; without
// one, the text must start at "sha256:".
TEST(EngineEvidence, AcceptsOnlyExactDigests) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string upper(64, 'F');
  // Dropping the first digit and adding "g" keeps the length at 64, so that case fails on the
  // character alone; the next two fail on the length alone, with 63 and 65 digits.
  const Case cases[] = {
      {"registry/app:1@sha256:" + kDigest, true},
      {"registry/app:1@sha256:" + upper, true},
      {"sha256:" + kDigest, true},
      {"user@host/app@sha256:" + kDigest, true},  // the last separator counts
      {" app @sha256:" + kDigest, true},          // the image reference alone is trimmed
      {"@sha256:" + kDigest, false},
      {" \t@sha256:" + kDigest, false},
      {"\xE3\x80\x80\xC2\xA0@sha256:" + kDigest, false},  // Unicode blanks only
      {"app@sha256:" + kDigest.substr(1) + "g", false},
      {"app@sha256:" + kDigest.substr(1), false},
      {"app@sha256:" + kDigest + "0", false},
      {"app@sha256:" + kDigest + " ", false},
      {"sha256:" + kDigest + " ", false},
      {" sha256:" + kDigest, false},
      {"SHA256:" + kDigest, false},
      {"app@SHA256:" + kDigest, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavrin::exact_engine_evidence(c.text), c.accepted) << '"' << c.text << '"';
  }
}

// The word after a value option is its value even when it looks like an option: "--versions" here
// is a folder name and does not print the versions.
TEST(CommandLine, ValuesAreTakenVerbatimAndTheLastWins) {
  const std::vector<std::string_view> args = {"--job",
                                              "a.json",
                                              "--corpus-dir",
                                              "--versions",
                                              "--job",
                                              "b.json",
                                              "--engine-evidence",
                                              "",
                                              "--output-dir",
                                              "out",
                                              "--vision-compatibility-probe",
                                              "--vision-compatibility-probe"};
  auto parsed = tavrin::parse_command_line(args);
  ASSERT_TRUE(parsed) << parsed.error().display();
  const Args& a = std::get<Args>(*parsed);
  EXPECT_EQ(a.job, "b.json");
  EXPECT_EQ(a.corpus_dir, "--versions");
  // An empty value is still a value: the optional holds "", while the shorter command line below
  // leaves it unset.
  EXPECT_EQ(a.engine_evidence, "");
  EXPECT_EQ(a.output_dir, "out");
  EXPECT_TRUE(a.vision_compatibility_probe);

  auto minimal = tavrin::parse_command_line(std::vector<std::string_view>{"--job", "j"});
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(std::get<Args>(*minimal).corpus_dir);
  EXPECT_FALSE(std::get<Args>(*minimal).engine_evidence);
  EXPECT_FALSE(std::get<Args>(*minimal).output_dir);
  EXPECT_FALSE(std::get<Args>(*minimal).vision_compatibility_probe);
}

// Words are read from left to right and the first informational option ends the reading, so what
// follows it is not judged: neither the unknown "--bogus" nor the invalid UTF-8 byte after "-h" is
// an error. An unknown option that comes before it is still refused, as the usage errors below
// show.
TEST(CommandLine, InformationalOptionStopsTheReading) {
  struct Case {
    std::vector<std::string_view> args;
    InfoOption option;
  };
  const Case cases[] = {
      {{"--versions"}, InfoOption::Versions},
      {{"--job", "j", "-V", "--bogus"}, InfoOption::Version},
      {{"--version"}, InfoOption::Version},
      {{"--constants", "--job"}, InfoOption::Constants},
      {{"-h", "\xff"}, InfoOption::Help},
  };
  for (const auto& c : cases) {
    auto parsed = tavrin::parse_command_line(c.args);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(std::get<InfoOption>(*parsed), c.option);
  }
}

TEST(ReportCommand, RunsKeepTheirOrderAndTheLastOutWins) {
  const std::vector<std::string_view> args = {"b/run.jsonl", "--out", "first.html",
                                              "a/run.jsonl", "--out", "--versions"};
  auto parsed = tavrin::parse_report_command(args);
  ASSERT_TRUE(parsed) << parsed.error().display();
  // The outer check is for a usage error, the inner one for a command being there at all; both
  // must hold before the fields are read.
  ASSERT_TRUE(*parsed);
  EXPECT_EQ((*parsed)->runs, (std::vector<std::string>{"b/run.jsonl", "a/run.jsonl"}));
  EXPECT_EQ((*parsed)->out, "--versions");
  EXPECT_FALSE((*parsed)->csv);
  const std::vector<std::string_view> csv_only = {"a/run.jsonl", "--csv", "points.csv"};
  auto table = tavrin::parse_report_command(csv_only);
  ASSERT_TRUE(table && *table);
  EXPECT_FALSE((*table)->out);
  EXPECT_EQ((*table)->csv, "points.csv");
  // Only the first word decides. The parser above is given the words after "report", without that
  // word itself.
  EXPECT_TRUE(tavrin::is_report_command(std::vector<std::string_view>{"report", "x"}));
  EXPECT_FALSE(tavrin::is_report_command(std::vector<std::string_view>{"--job", "report"}));
}

// Every usage error: one harness-failure line, nothing on stdout, status 1.
TEST(CommandLineBinary, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Arguments are counted from 1 after the program's name, and a command word counts too: in
  // "report run.jsonl --out" the bad byte that follows is argument 4. The bytes C3 28 are a
  // two-byte lead with no valid continuation. An option that takes no value, such as --print-job,
  // is unknown once "=yes" is joined to it.
  const Case cases[] = {
      {{}, "--job is required (or give the job as flags: --url, --model, ...)"},
      {{"--corpus-dir", "d"}, "--job is required (or give the job as flags: --url, --model, ...)"},
      {{"run", "--url"}, "--url needs a value"},
      {{"run", "--url", "http://e", "--rate", "fast"},
       "--rate takes requests per second (R or R,R,...) or \"sweep\""},
      // Not a rate, though the number reader takes them: never passed on as a job's null.
      {{"run", "--url", "http://e", "--rate", "nan"},
       "--rate takes requests per second (R or R,R,...) or \"sweep\""},
      {{"run", "--url", "http://e", "--rate", "5,inf"},
       "--rate takes requests per second (R or R,R,...) or \"sweep\""},
      {{"run", "--url", "http://e", "--concurrency", "1,x"},
       "--concurrency takes whole numbers (C or C,C,...)"},
      {{"--job"}, "--job needs a path"},
      {{"--job", "j", "--corpus-dir"}, "--corpus-dir needs a path"},
      {{"--job", "j", "--output-dir"}, "--output-dir needs a path"},
      {{"--job", "j", "--engine-evidence"},
       "--engine-evidence needs an immutable engine artifact identity"},
      {{"job.json"}, "unknown argument 'job.json'"},
      {{"--job", "j", ""}, "unknown argument ''"},
      {{"--job=j", "--print-job=yes"}, "unknown argument '--print-job=yes'"},
      {{"--version=1"}, "unknown argument '--version=1'"},
      {{"--url=http://e", "--model", "m", "--rate", "5"},
       "the job has nothing to send: give --input-tokens N and --output-tokens N (synthetic "
       "prompts), --workload FILE (your own prompts) or --profile P (the bench-v2 corpus)"},
      {{"run", "--model=m", "--input-tokens=1", "--output-tokens=1"},
       "--url URL is needed: the engine's base URL [baseUrl]"},
      {{"run", "--url=http://e", "--seed=3"},
       "--seed seeds synthetic prompts: give --input-tokens and --output-tokens, or a job whose "
       "workload is \"synthetic\""},
      {{"--JOB", "j"}, "unknown argument '--JOB'"},
      {{"-hV"}, "unknown argument '-hV'"},
      {{"--bogus", "--version"}, "unknown argument '--bogus'"},
      {{"--job", "j", "\xC3\x28"}, "argument 3 is not valid UTF-8"},
      {{"--job", "\xff"}, "argument 2 is not valid UTF-8"},
      {{"--job", "j", "report"}, "unknown argument 'report'"},
      {{"report"}, "report needs at least one run file"},
      {{"report", "--out", "r.html"}, "report needs at least one run file"},
      {{"report", "run.jsonl"}, "report needs --out FILE.html or --csv FILE.csv"},
      {{"report", "run.jsonl", "--csv"}, "--csv needs a path"},
      {{"report", "run.jsonl", "--out"}, "--out needs a path"},
      {{"report", "run.jsonl", "--outfile", "r.html"}, "unknown argument '--outfile'"},
      {{"report", "run.jsonl", "--outfile=r.html"}, "unknown argument '--outfile=r.html'"},
      {{"report", "", "--out", "r.html"}, "unknown argument ''"},
      {{"report", "run.jsonl", "--out", "\xff"}, "argument 4 is not valid UTF-8"},
      {{"report", "missing.jsonl", "--out", "r.html"},
       "cannot read missing.jsonl: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto r = run_binary(c.args);
    // The whole of stderr is compared, so a second line or a warning beside the message would fail
    // the case as well.
    EXPECT_EQ(r.err, "[bench] harness failure: usage error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

// The job flags edit the job object as a file would: they set their keys and win over the
// file's; a workload they give replaces the file's whole.
TEST(JobFlags, BuildTheJobObject) {
  // Gives the edited job, or the error's text as a JSON string, so that one comparison covers both
  // outcomes and is_string() tells a refusal. The job is taken by value: the caller's object stays
  // as it was. Each flag must be accepted alone first, which leaves refusals of a combination to
  // apply_job_flags.
  const auto apply = [](nlohmann::json job, const std::vector<std::pair<std::string, std::string>>& flags) {
    JobFlags f;
    for (const auto& [o, v] : flags) EXPECT_TRUE(set_job_flag(f, o, v)) << o;
    const Status s = apply_job_flags(job, f);
    return s ? job : nlohmann::json(s.error().display());
  };
  using J = nlohmann::json;
  // --rate also sets the objective to "rate", and beside it --requests goes to arrival.requests.
  EXPECT_EQ(apply(J::object(), {{"--url", "http://e"}, {"--model", "m"}, {"--rate", "1,2.5"},
                               {"--requests", "30"}, {"--max-in-flight", "8"}}),
            J::parse(R"({"baseUrl":"http://e","model":"m","objective":"rate",
                         "arrival":{"rates":[1,2.5],"requests":30,"maxInFlight":8}})"));
  // With --concurrency the same --requests flag lands in requestsPerPoint instead, and no
  // objective is written. The token flags become the means of the synthetic lengths, with no
  // deviation given.
  EXPECT_EQ(apply(J::object(), {{"--concurrency", "1,4"}, {"--requests", "50"},
                               {"--input-tokens", "256"}, {"--output-tokens", "128"},
                               {"--api", "chat"}}),
            J::parse(R"({"concurrencies":[1,4],"requestsPerPoint":50,"workload":{"api":"chat",
                         "synthetic":{"input":{"mean":256},"output":{"mean":128}}}})"));
  const J file = J::parse(R"({"baseUrl":"http://a","model":"m","objective":"serving",
                              "workload":{"file":"p.jsonl","format":"jsonl","api":"chat"}})");
  // The file's "api" is gone from the expected job: had the two workloads been merged key by key,
  // "chat" would have stayed with the new trace file. "sweep" stays a string where a list of rates
  // becomes an array.
  EXPECT_EQ(apply(file, {{"--url", "http://b"}, {"--rate", "sweep"}, {"--objective", "rate"},
                         {"--workload", "t.jsonl"}, {"--format", "trace"}}),
            J::parse(R"({"baseUrl":"http://b","model":"m","objective":"rate",
                         "arrival":{"rates":"sweep"},"workload":{"file":"t.jsonl","format":"trace"}})"));
  // Each set lacks a partner or contradicts itself: a format with no workload file, an input
  // length with no output length, a file together with synthetic prompts, and an endpoint with no
  // workload to apply it to.
  for (const auto& bad : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"--format", "sharegpt"}},
           {{"--input-tokens", "5"}},
           {{"--workload", "w"}, {"--input-tokens", "1"}},
           {{"--api", "chat"}}}) {
    EXPECT_TRUE(apply(J::object(), bad).is_string()) << bad.front().first;
  }
}

// "--flag=VALUE" is "--flag VALUE" for every option that takes a value, the value being the
// rest of the word (an '=' in it included).
TEST(CommandLine, EveryValueOptionTakesItsValueAfterAnEqualsSign) {
  // What a parse gave: the options, and the job its flags make (or their error).
  const auto outcome = [](const std::vector<std::string>& words) {
    // The parser takes views, and these point into `words`, which lives until the lambda returns.
    const std::vector<std::string_view> args(words.begin(), words.end());
    auto parsed = tavrin::parse_command_line(args);
    // A refused parse gives a JSON string and an accepted one an object, which the check on
    // is_string() below relies on.
    if (!parsed) return nlohmann::json(parsed.error().display());
    const Args& a = std::get<Args>(*parsed);
    nlohmann::json job = nlohmann::json::object();
    const Status applied = apply_job_flags(job, a.flags);
    return nlohmann::json{{"job", a.job},
                          {"corpus_dir", a.corpus_dir.value_or("<none>")},
                          {"output_dir", a.output_dir.value_or("<none>")},
                          {"evidence", a.engine_evidence.value_or("<none>")},
                          {"made", applied ? job : nlohmann::json(applied.error().display())}};
  };
  // Several values hold an "=" of their own, so the word has to be split at its first one:
  // "--job=j=1.json" must give "j=1.json". The empty value of --corpus-dir makes the joined word
  // end at its "=".
  const std::pair<std::string, std::string> cases[] = {
      {"--url", "http://e:8000/v1?a=b"}, {"--model", "org/m=2"},   {"--profile", "vision"},
      {"--objective", "rate"},           {"--rate", "0.5,2"},       {"--rate", "sweep"},
      {"--concurrency", "1,4"},          {"--requests", "30"},      {"--max-parallel", "3"},
      {"--max-in-flight", "9"},          {"--seed", "5"},           {"--workload", "a=b.jsonl"},
      {"--format", "trace"},             {"--api", "chat"},         {"--input-tokens", "64"},
      {"--output-tokens", "8"},          {"--job", "j=1.json"},     {"--corpus-dir", ""},
      {"--output-dir", "runs/x"},        {"--engine-evidence", "sha256:" + kDigest},
  };
  for (const auto& [option, value] : cases) {
    SCOPED_TRACE(option + "=" + value);
    // With what some flags need beside them, so that the job they make is compared too.
    std::vector<std::string> base = {"--job", "j"};
    // A seed or an endpoint applies to a workload, so without these lengths both spellings would
    // end in the same error and the comparison would show nothing.
    if (option == "--seed" || option == "--api") {
      base.insert(base.end(), {"--input-tokens", "1", "--output-tokens", "2"});
    }
    if (option == "--format") base.insert(base.end(), {"--workload", "w"});
    if (option == "--input-tokens") base.insert(base.end(), {"--output-tokens", "2"});
    if (option == "--output-tokens") base.insert(base.end(), {"--input-tokens", "1"});
    std::vector<std::string> spaced = base, joined = base;
    // The tested option goes last. For --job, which the base already holds, the last one wins, so
    // the tested value is the one compared.
    spaced.insert(spaced.end(), {option, value});
    joined.push_back(option + "=" + value);
    EXPECT_EQ(outcome(joined), outcome(spaced));
    // Two equal errors would pass the comparison above, so the parse must also have succeeded, and
    // for a job flag the job must have been made.
    EXPECT_FALSE(outcome(joined).is_string()) << outcome(joined);
    if (tavrin::is_job_flag(option)) EXPECT_TRUE(outcome(joined)["made"].is_object());
  }
  // Every job flag is in the table.
  for (const char* flag : {"--url", "--model", "--profile", "--objective", "--rate",
                           "--concurrency", "--requests", "--max-parallel", "--max-in-flight",
                           "--input-tokens", "--output-tokens", "--seed", "--workload", "--format",
                           "--api"}) {
    EXPECT_TRUE(tavrin::is_job_flag(flag)) << flag;
  }
  // The report command has a parser of its own, so the joined form is checked there separately.
  const std::vector<std::string_view> report = {"a.jsonl", "--out=r=1.html", "--csv=p.csv"};
  auto parsed = tavrin::parse_report_command(report);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->out, "r=1.html");
  EXPECT_EQ((*parsed)->csv, "p.csv");
}

// A job made of flags names the flags that would complete it.
TEST(JobFlags, IncompleteJobNamesTheFlagsThatCompleteIt) {
  using J = nlohmann::json;
  // Names an engine and a model but nothing to send; each case below adds to it or leaves out one
  // of its two keys.
  const J engine = {{"baseUrl", "http://e"}, {"model", "m"}};
  const auto with = [&engine](const char* key, const J& value) {
    J job = engine;
    job[key] = value;
    return job;
  };
  EXPECT_TRUE(tavrin::check_flag_job(with("profile", "balanced")));
  EXPECT_TRUE(tavrin::check_flag_job(with("workload", {{"file", "w"}})));
  // "<ok>" holds none of the words searched for, so a job accepted by mistake fails the searches
  // below.
  const auto message = [](const J& job) {
    const Status s = tavrin::check_flag_job(job);
    return s ? std::string("<ok>") : s.error().display();
  };
  EXPECT_NE(message(engine).find("--input-tokens N and --output-tokens N"), std::string::npos);
  EXPECT_NE(message(engine).find("--workload FILE"), std::string::npos);
  EXPECT_NE(message(engine).find("--profile P"), std::string::npos);
  // A key present with a null value counts as not given.
  EXPECT_NE(message(with("profile", nullptr)).find("nothing to send"),
            std::string::npos);
  EXPECT_NE(message({{"model", "m"}, {"profile", "balanced"}}).find("--url"), std::string::npos);
  EXPECT_NE(message({{"baseUrl", "http://e"}, {"profile", "balanced"}}).find("--model"),
            std::string::npos);
}

// The help names every job flag, and every key it sets, and shows examples.
TEST(CommandLine, HelpListsTheFlagsAndExamples) {
  // These are plain substring searches, which pin the stated defaults too: a new default seed or
  // sweep limit in the help has to be changed here as well.
  for (const char* word : {"--url", "--model", "--objective", "--rate", "--concurrency",
                           "--requests", "--input-tokens", "--output-tokens", "--workload",
                           "--format", "--api", "--output-dir", "--print-job", "maxParallel",
                           "maxInFlight", "requestsPerPoint", "concurrencies", "Examples:",
                           "default 4", "report", "--seed", "workload.synthetic.seed",
                           "default 20260711", "--url=URL", "safety limit"}) {
    EXPECT_NE(kUsage.find(word), std::string::npos) << word;
  }
}

TEST(CommandLineBinary, InformationalOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // Help goes to stderr and leaves stdout empty, while versions and constants go to stdout; all
  // exit with 0. The missing job and run files are named on purpose: the informational option is
  // answered without opening them.
  const Case cases[] = {
      {{"--versions"}, "bench-v2\n", ""},
      {{"-V"}, "tavrin-bench 0.1.0\n", ""},
      {{"--version", "--bogus"}, "tavrin-bench 0.1.0\n", ""},
      {{"--job", "missing.json", "--constants"}, tavrin::suite::v2::constants_json() + "\n", ""},
      {{"--help", "--bogus"}, "", kUsage},
      {{"-h"}, "", kUsage},
      {{"report", "--help"}, "", kReportUsage},
      {{"report", "missing.jsonl", "-h", "--bogus"}, "", kReportUsage},
  };
  for (const auto& c : cases) {
    const auto r = run_binary(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace

namespace {

// `merge` is its own command: its help, and its arguments refused before any folder is read.
TEST(CommandLineBinary, MergeCommand) {
  const std::string usage(tavrin::merge_usage());
  EXPECT_NE(kUsage.find("merge OUT DIR"), std::string::npos);
  EXPECT_NE(kUsage.find("\"shard\""), std::string::npos);
  const auto help = run_binary({"merge", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, usage);
  const auto alone = run_binary({"merge", "out"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err, "[bench] harness failure: usage error: merge needs an output folder and "
                       "the shards' folders: tavrin-bench merge OUT DIR [DIR ...]\n");
  // The shard's run.jsonl is the file named here, so a folder that does not exist is reported
  // through the first file that cannot be read.
  const auto missing = run_binary({"merge", "out", "no-such-folder"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "[bench] harness failure: usage error: merge: cannot read "
                         "no-such-folder/run.jsonl: No such file or directory (os error 2)\n");
}

// What merge and report read of a saved run is a regular file of bounded size: a link to a
// device, a FIFO with no writer or a file past the bound is refused by name, at once; and the
// merged run goes to a folder of its own.
TEST(CommandLineBinary, SavedFilesAreReadBoundedAndMergeWritesANewFolder) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's folder, and the
  // removal clears what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("tb-cli-files-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "shard");
  const fs::path shard = dir / "shard";
  // These two files only have to be readable, so that the commands get as far as requests.jsonl,
  // the file each case replaces.
  for (const char* name : {"run.jsonl", "run-meta.json"}) std::ofstream(shard / name) << "{}\n";
  const std::string requests = (shard / "requests.jsonl").string();
  const std::string why = "[bench] harness failure: usage error: merge: cannot read " + requests;
  const struct {
    const char* name;
    std::function<void()> make;
    std::string err;
  } cases[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", requests); },
       why + ": not a regular file (a character device)\n"},
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(requests.c_str(), 0600), 0); },
       why + ": not a regular file (a FIFO)\n"},
      {"past the bound",  // a sparse file: no disk taken
       [&] {
         // Makes an empty file for the resize to extend. The braces matter: with parentheses the
         // line would declare a new stream named `requests` and create nothing.
         std::ofstream{requests};
         // One byte past 2 GiB: 2 × 2^30 is 2,147,483,648, and the file is 2,147,483,649 bytes
         // long.
         fs::resize_file(requests, (std::uintmax_t{2} << 30) + 1);
       },
       why + ": larger than 2 GiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself and not the device it points to; on the first pass there is nothing
    // to remove, which is no error.
    fs::remove(requests);
    c.make();
    const auto merged = run_binary({"merge", (dir / "out").string(), shard.string()});
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(merged.err, c.err);
    // The report reads the same files the same way.
    const auto report =
        run_binary({"report", (shard / "run.jsonl").string(), "--csv", (dir / "p.csv").string()});
    EXPECT_EQ(report.status, 1);
    // The report's message has no "merge: " in it but gives the same reason, so the part of the
    // expected text after `why` is reused, such as ": larger than 2 GiB".
    EXPECT_EQ(report.err, "[bench] harness failure: usage error: cannot read " + requests +
                              c.err.substr(why.size()));
  }
  // The shard still holds the oversized requests.jsonl of the last case, yet the error is about
  // the output folder: that folder is checked before the shard's requests are refused. One file
  // unrelated to the merge is enough for it to count as taken.
  fs::create_directories(dir / "earlier");
  std::ofstream(dir / "earlier" / "engine-metrics.jsonl") << "{}\n";
  const auto taken = run_binary({"merge", (dir / "earlier").string(), shard.string()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "[bench] harness failure: usage error: merge: the output folder " +
                           (dir / "earlier").string() +
                           " is not empty: name a new folder (or an empty one)\n");
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A shard's epoch is taken only within a day ahead and a second past: an instant centuries
// away is refused as such, never wrapped around the clock into "in 29 s" or "long ago".
TEST(ShardStart, EpochsOutsideADayAheadAreRefused) {
  namespace chr = std::chrono;
  // Read once, so that all the relative cases start from the same instant.
  const auto now = chr::system_clock::now();
  // Midnight UTC on the first of January of that year. Where the system clock counts nanoseconds
  // in 64 bits it reaches about 292 years either side of 1970, so 1700 and 2261 both fit, but the
  // span from 1700 to now does not and a plain subtraction would wrap.
  const auto year = [](int y) {
    return chr::system_clock::time_point(chr::sys_days(chr::year(y) / 1 / 1));
  };
  const struct {
    const char* name;
    chr::system_clock::time_point at;
    std::string error;  // a part of it; empty when taken
  } cases[] = {
      {"in a minute", now + chr::minutes(1), ""},
      {"in 23 hours", now + chr::hours(23), ""},
      {"in 25 hours", now + chr::hours(25), "ahead of this host's clock, more than a day"},
      {"year 2261", year(2261), "ahead of this host's clock, more than a day"},
      {"year 1700", year(1700), "h ago on this host's clock"},
      {"2 s ago", now - chr::seconds(2), "s ago on this host's clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::job::Shard shard;
    shard.count = 2;
    shard.start_at = c.at;
    // The text is written from the same instant, since the error quotes the text as the job gave
    // it.
    shard.start_at_text = tavrin::job::rfc3339_ns(c.at);
    tavrin::Expected<tavrin::ShardStart> start = tavrin::start_shard(shard);
    if (c.error.empty()) {
      ASSERT_TRUE(start) << start.error().display();
      // The epoch lies on the steady clock, and its distance from the steady reading returned with
      // it is the time left to wait. It is above 0 for an accepted future start and stays within
      // the farthest accepted case, 23 hours, plus a second of slack.
      const auto ahead = start->epoch - start->steady;
      EXPECT_GT(ahead, chr::seconds(0));
      EXPECT_LT(ahead, chr::hours(23) + chr::seconds(1));
      continue;
    }
    // A refusal must name the field with its text and also give the right direction, ahead or ago,
    // so an instant wrapped to the other side of now would fail here.
    ASSERT_FALSE(start);
    EXPECT_NE(start.error().display().find("shard.startAt " + shard.start_at_text),
              std::string::npos)
        << start.error().display();
    EXPECT_NE(start.error().display().find(c.error), std::string::npos)
        << start.error().display();
  }
}

}  // namespace
