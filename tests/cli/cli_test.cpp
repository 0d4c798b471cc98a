#include "main/cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/spawn.h"
#include "suite/v2/suite.h"

namespace {

using tavrin::Args;
using tavrin::JobFlags;
using tavrin::Status;
using tavrin::apply_job_flags;
using tavrin::set_job_flag;
using tavrin::InfoOption;
using tavrin::testing::run_binary;

const std::string kDigest(64, 'a');
const std::string kUsage = tavrin::info_text(InfoOption::Help);

const std::string kReportUsage =
    "usage: tavrin-bench report RUN.jsonl [RUN.jsonl ...] [--out FILE.html] [--csv FILE.csv]\n"
    "(at least one of --out and --csv)\n";

TEST(EngineEvidence, AcceptsOnlyExactDigests) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string upper(64, 'F');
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
  ASSERT_TRUE(*parsed);
  EXPECT_EQ((*parsed)->runs, (std::vector<std::string>{"b/run.jsonl", "a/run.jsonl"}));
  EXPECT_EQ((*parsed)->out, "--versions");
  EXPECT_FALSE((*parsed)->csv);
  const std::vector<std::string_view> csv_only = {"a/run.jsonl", "--csv", "points.csv"};
  auto table = tavrin::parse_report_command(csv_only);
  ASSERT_TRUE(table && *table);
  EXPECT_FALSE((*table)->out);
  EXPECT_EQ((*table)->csv, "points.csv");
  EXPECT_TRUE(tavrin::is_report_command(std::vector<std::string_view>{"report", "x"}));
  EXPECT_FALSE(tavrin::is_report_command(std::vector<std::string_view>{"--job", "report"}));
}

// Every usage error: one harness-failure line, nothing on stdout, status 1.
TEST(CommandLineBinary, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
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
      {{"--job=j"}, "unknown argument '--job=j'"},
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
      {{"report", "", "--out", "r.html"}, "unknown argument ''"},
      {{"report", "run.jsonl", "--out", "\xff"}, "argument 4 is not valid UTF-8"},
      {{"report", "missing.jsonl", "--out", "r.html"},
       "cannot read missing.jsonl: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto r = run_binary(c.args);
    EXPECT_EQ(r.err, "[bench] harness failure: usage error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

// The job flags edit the job object as a file would: they set their keys and win over the
// file's; a workload they give replaces the file's whole.
TEST(JobFlags, BuildTheJobObject) {
  const auto apply = [](nlohmann::json job, const std::vector<std::pair<std::string, std::string>>& flags) {
    JobFlags f;
    for (const auto& [o, v] : flags) EXPECT_TRUE(set_job_flag(f, o, v)) << o;
    const Status s = apply_job_flags(job, f);
    return s ? job : nlohmann::json(s.error().display());
  };
  using J = nlohmann::json;
  EXPECT_EQ(apply(J::object(), {{"--url", "http://e"}, {"--model", "m"}, {"--rate", "1,2.5"},
                               {"--requests", "30"}, {"--max-in-flight", "8"}}),
            J::parse(R"({"baseUrl":"http://e","model":"m","objective":"rate",
                         "arrival":{"rates":[1,2.5],"requests":30,"maxInFlight":8}})"));
  EXPECT_EQ(apply(J::object(), {{"--concurrency", "1,4"}, {"--requests", "50"},
                               {"--input-tokens", "256"}, {"--output-tokens", "128"},
                               {"--api", "chat"}}),
            J::parse(R"({"concurrencies":[1,4],"requestsPerPoint":50,"workload":{"api":"chat",
                         "synthetic":{"input":{"mean":256},"output":{"mean":128}}}})"));
  const J file = J::parse(R"({"baseUrl":"http://a","model":"m","objective":"serving",
                              "workload":{"file":"p.jsonl","format":"jsonl","api":"chat"}})");
  EXPECT_EQ(apply(file, {{"--url", "http://b"}, {"--rate", "sweep"}, {"--objective", "rate"},
                         {"--workload", "t.jsonl"}, {"--format", "trace"}}),
            J::parse(R"({"baseUrl":"http://b","model":"m","objective":"rate",
                         "arrival":{"rates":"sweep"},"workload":{"file":"t.jsonl","format":"trace"}})"));
  for (const auto& bad : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"--format", "sharegpt"}},
           {{"--input-tokens", "5"}},
           {{"--workload", "w"}, {"--input-tokens", "1"}},
           {{"--api", "chat"}}}) {
    EXPECT_TRUE(apply(J::object(), bad).is_string()) << bad.front().first;
  }
}

// The help names every job flag, and every key it sets, and shows examples.
TEST(CommandLine, HelpListsTheFlagsAndExamples) {
  for (const char* word : {"--url", "--model", "--objective", "--rate", "--concurrency",
                           "--requests", "--input-tokens", "--output-tokens", "--workload",
                           "--format", "--api", "--output-dir", "--print-job", "maxParallel",
                           "maxInFlight", "requestsPerPoint", "concurrencies", "Examples:",
                           "default 4", "report"}) {
    EXPECT_NE(kUsage.find(word), std::string::npos) << word;
  }
}

TEST(CommandLineBinary, InformationalOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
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
  const auto missing = run_binary({"merge", "out", "no-such-folder"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "[bench] harness failure: usage error: merge: cannot read "
                         "no-such-folder/run.jsonl\n");
}

}  // namespace
