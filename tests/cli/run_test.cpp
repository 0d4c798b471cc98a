/*
 * Runs the built binary on jobs, corpora and flags it must refuse, and checks the failure line on
 * standard error and exit status 1. The fixture gives each test a scratch folder, writes job files
 * into it and compares whole failure lines; where only the start of the message is fixed, the test
 * calls run_binary itself and compares a prefix. Several inputs are wrong in two ways at once, so
 * the message received also shows which check comes first. The child inherits the working
 * directory and environment, so a test that changes them has to put them back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/spawn.h"

namespace {

namespace fs = std::filesystem;
using tavrin::testing::run_binary;

const std::string kFailure = "[bench] harness failure: ";
// A tag followed by a digest of 64 hex digits, the form --engine-evidence accepts, so a run given
// this value fails for another reason.
const std::string kEvidence = "registry/app:1@sha256:" + std::string(64, '0');
// The shipped corpus, wherever the test runs from.
const std::string kShippedCorpus = std::string(TAVRIN_SOURCE_DIR) + "/prompt-corpus/bench-v2";

class RunDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's folder.
    dir_ = fs::temp_directory_path() /
           ("tavrin-run-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call writes the same job.json, so a second call in one test replaces the job behind the
  // path returned earlier. Finish the runs that need one job before writing the next. The
  // temporary stream closes at the end of its statement, so the text is on disk before the path is
  // returned.
  std::string job_file(const std::string& text) {
    const fs::path path = dir_ / "job.json";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Runs the binary and expects exactly one failure line, empty stdout and status 1.
  void expect_failure(const std::vector<std::string>& args, const std::string& display) {
    const auto r = run_binary(args);
    // The whole text is compared, so a second line or a missing newline fails too. A process
    // killed by a signal leaves status at -1, which the check for 1 also catches.
    EXPECT_EQ(r.err, kFailure + display + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }

  fs::path dir_;
};

// Inputs a newcomer gets wrong: each ends the run with one line that names the file or
// folder at fault, before anything is sent.
TEST_F(RunDriver, BadInputsEndWithOneLineNamingTheCause) {
  const std::string missing = (dir_ / "missing").string();
  // The byte 0xff can't occur in UTF-8. The same file later serves as standard input and as a
  // plain file where a folder is expected.
  const std::string bad_utf8 = job_file("{\"baseUrl\": \"\xff\"}");
  // Takes a file name, unlike job_file, so several jobs can exist side by side. An empty
  // corpus_dir leaves the corpusDir key out, which lets the environment variable decide.
  const auto job_with = [&](const std::string& name, const std::string& corpus_dir) {
    const fs::path path = dir_ / name;
    std::ofstream(path)
        << R"({"baseUrl": "http://127.0.0.1:1", "model": "m", "profile": "balanced")"
        << (corpus_dir.empty() ? "" : R"(, "corpusDir": ")" + corpus_dir + "\"") << "}";
    return path.string();
  };
  const std::string plain_job = job_with("plain.json", "");
  const std::string lost_job = job_with("lost.json", missing);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A path that run_binary opens as descriptor 0, not the text itself.
    std::string input;  // standard input, when not empty
    std::string env;    // BENCH_CORPUS_DIR, when not empty
    std::string display;
  };
  // Where --corpus-dir or corpusDir is missing, BENCH_CORPUS_DIR names the shipped corpus, so
  // falling back to it would hide the error and fail the case.
  const std::vector<Case> cases = {
      {"missing job file",
       {"--job", missing},
       "",
       "",
       "job file could not be read: " + missing + ": No such file or directory (os error 2)"},
      {"a folder as job file",
       {"--job", dir_.string()},
       "",
       "",
       "job file could not be read: " + dir_.string() + ": Is a directory (os error 21)"},
      {"endless job file",
       {"--job", "/dev/zero"},
       "",
       "",
       "job file could not be read: /dev/zero: larger than 16 MiB, not a job file"},
      {"job that is not UTF-8",
       {"--job", bad_utf8},
       "",
       "",
       "job file could not be read: " + bad_utf8 + ": stream did not contain valid UTF-8"},
      {"not UTF-8 on standard input",
       {"--job", "-"},
       bad_utf8,
       "",
       "job file could not be read: standard input: stream did not contain valid UTF-8"},
      {"job from standard input",
       {"--job", "-"},
       lost_job,
       "",
       "corpus error: corpus dir '" + missing + "' does not exist"},
      {"missing --corpus-dir",
       {"--job", plain_job, "--corpus-dir", missing},
       "",
       kShippedCorpus,
       "corpus error: corpus dir '" + missing + "' does not exist"},
      {"file as --corpus-dir",
       {"--job", plain_job, "--corpus-dir", bad_utf8},
       "",
       "",
       "corpus error: corpus dir '" + bad_utf8 + "' is not a directory"},
      {"missing corpusDir",
       {"--job", lost_job},
       "",
       kShippedCorpus,
       "corpus error: corpus dir '" + missing + "' does not exist"},
      {"missing BENCH_CORPUS_DIR",
       {"--job", plain_job},
       "",
       missing,
       "corpus error: BENCH_CORPUS_DIR '" + missing + "' does not exist"},
  };
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);  // no corpus below the working directory
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child gets this process's environment, so each case sets or clears the variable;
    // otherwise the previous case's value would carry over.
    if (c.env.empty()) {
      ::unsetenv("BENCH_CORPUS_DIR");
    } else {
      ::setenv("BENCH_CORPUS_DIR", c.env.c_str(), 1);
    }
    const auto r = run_binary(c.args, c.input);
    EXPECT_EQ(r.err, kFailure + c.display + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  ::unsetenv("BENCH_CORPUS_DIR");
  // Must come before TearDown deletes dir_, or later tests would run in a removed directory. The
  // loop uses EXPECT, which doesn't return early, so this line is reached after a mismatch.
  fs::current_path(old_cwd);
}

TEST_F(RunDriver, JobErrorsReachTheFailureLine) {
  // The position is the last character of the number: two spaces, 13 for the quoted key, two for
  // the colon and space, then 2.5 in columns 18 to 20.
  expect_failure({"--job", job_file("{\n  \"baseUrl\": \"u\",\n  \"maxParallel\": 2.5\n}")},
                 "job file is not valid JSON: invalid type: floating point `2.5`, expected u32 "
                 "at line 3 column 20");
  // Both the suite and the profile are wrong here and the suite is reported; the next job drops
  // the suite, and the profile error appears.
  expect_failure(
      {"--job", job_file(R"({"baseUrl": "", "model": "m", "profile": "x", "suite": "v9"})")},
      "suite version v9 is not supported by this binary");
  expect_failure({"--job", job_file(R"({"baseUrl": "", "model": "m", "profile": "x"})")},
                 "job is invalid: unknown profile 'x'");
  // A value nested 100,000 deep is refused by its key, before anything reads, copies or
  // prints it: in a run, with flags that edit the job, and when the job is only printed.
  std::string deep = R"({"baseUrl": "http://127.0.0.1:1", "model": "m", "profile": "balanced",)"
                     R"( "requestFields": )";
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}') + "}";
  const std::string deep_job = job_file(deep);
  // The text before the nested value is 88 characters and each level adds 5, so column 404 = 88 +
  // 63 * 5 + 1 is the value's 64th opening brace, or the 65th counting the job's own.
  const std::string refused =
      "job is invalid: requestFields nests deeper than 64 levels of objects and arrays at line 1 "
      "column 404";
  expect_failure({"--job", deep_job}, refused);
  expect_failure({"--job", deep_job, "--rate", "5"}, refused);
  expect_failure({"--job", deep_job, "--print-job"}, refused);
}

// The job names the shipped corpus and the flag a folder with a broken balanced.jsonl, so an error
// naming that file shows the flag won.
TEST_F(RunDriver, CorpusDirOnTheCommandLineReplacesTheJobs) {
  const fs::path bad = dir_ / "bad";
  fs::create_directories(bad);
  std::ofstream(bad / "balanced.jsonl") << "not json\n";
  const std::string job = job_file(R"({"baseUrl": "http://127.0.0.1:1/", "model": "m",
                                       "profile": "balanced", "corpusDir": ")" +
                                   kShippedCorpus + "\"}");
  const auto r = run_binary({"--job", job, "--corpus-dir", bad.string()});
  const std::string prefix = kFailure + "corpus error: bad line in " + (bad / "balanced.jsonl").string() + ": ";
  // Only the prefix is compared, since the parser's detail follows it. A shorter output makes
  // substr return less, which fails the comparison instead of throwing.
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(RunDriver, ProbeModeRequirementsInOrder) {
  // The corpus has to load, or the run would end before the probe's requirements are checked.
  const std::string corpus = R"(, "corpusDir": ")" + kShippedCorpus + "\"}";
  const std::string balanced =
      job_file(R"({"baseUrl": "http://u", "model": "m", "profile": "balanced")" + corpus);
  expect_failure(
      {"--job", balanced, "--vision-compatibility-probe", "--engine-evidence", kEvidence},
      "usage error: --vision-compatibility-probe requires profile=vision");
  const std::string vision = job_file(R"({"baseUrl": "http://u", "model": "m", "profile": "vision")" + corpus);
  expect_failure({"--job", vision, "--vision-compatibility-probe"},
                 "usage error: --vision-compatibility-probe requires --engine-evidence with an "
                 "immutable sha256 identity");
  // A tag alone is present but has no digest, so this reaches the check of the form, past the one
  // for a missing flag.
  expect_failure({"--job", vision, "--vision-compatibility-probe", "--engine-evidence", "app:1"},
                 "usage error: --engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>");
  // The mode's requirements are checked only once the job and the corpus have loaded.
  const std::string no_corpus = job_file(
      R"({"baseUrl": "http://u", "model": "m", "profile": "balanced", "corpusDir": "/nonexistent"})");
  // This job also has the wrong profile and no evidence, yet the corpus error is the one expected.
  const auto r = run_binary({"--job", no_corpus, "--vision-compatibility-probe"});
  EXPECT_EQ(r.err.substr(0, (kFailure + "corpus error: ").size()), kFailure + "corpus error: ");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
