#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/spawn.h"

namespace {

namespace fs = std::filesystem;
using tavrin::testing::run_binary;

const std::string kFailure = "[bench] harness failure: ";
const std::string kEvidence = "registry/app:1@sha256:" + std::string(64, '0');

class RunDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrin-run-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string job_file(const std::string& text) {
    const fs::path path = dir_ / "job.json";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Runs the binary and expects exactly one failure line, empty stdout and status 1.
  void expect_failure(const std::vector<std::string>& args, const std::string& display) {
    const auto r = run_binary(args);
    EXPECT_EQ(r.err, kFailure + display + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }

  fs::path dir_;
};

TEST_F(RunDriver, UnreadableJobFileCarriesTheSystemError) {
  expect_failure({"--job", (dir_ / "missing.json").string()},
                 "job file could not be read: No such file or directory (os error 2)");
  expect_failure({"--job", dir_.string()},
                 "job file could not be read: Is a directory (os error 21)");
  expect_failure({"--job", job_file("{\"baseUrl\": \"\xff\"}")},
                 "job file could not be read: stream did not contain valid UTF-8");
}

TEST_F(RunDriver, JobErrorsReachTheFailureLine) {
  expect_failure({"--job", job_file("{\n  \"baseUrl\": \"u\",\n  \"maxParallel\": 2.5\n}")},
                 "job file is not valid JSON: invalid type: floating point `2.5`, expected u32 "
                 "at line 3 column 20");
  expect_failure(
      {"--job", job_file(R"({"baseUrl": "", "model": "m", "profile": "x", "suite": "v9"})")},
      "suite version v9 is not supported by this binary");
  expect_failure({"--job", job_file(R"({"baseUrl": "", "model": "m", "profile": "x"})")},
                 "job is invalid: unknown profile 'x'");
}

// The shipped corpus, wherever the test runs from.
const std::string kShippedCorpus = std::string(TAVRIN_SOURCE_DIR) + "/prompt-corpus/bench-v2";

TEST_F(RunDriver, CorpusDirOnTheCommandLineReplacesTheJobs) {
  const fs::path bad = dir_ / "bad";
  fs::create_directories(bad);
  std::ofstream(bad / "balanced.jsonl") << "not json\n";
  const std::string job = job_file(R"({"baseUrl": "http://127.0.0.1:1/", "model": "m",
                                       "profile": "balanced", "corpusDir": ")" +
                                   kShippedCorpus + "\"}");
  const auto r = run_binary({"--job", job, "--corpus-dir", bad.string()});
  const std::string prefix = kFailure + "corpus error: bad line in " + (bad / "balanced.jsonl").string() + ": ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(RunDriver, ProbeModeRequirementsInOrder) {
  const std::string corpus = R"(, "corpusDir": ")" + kShippedCorpus + "\"}";
  const std::string balanced =
      job_file(R"({"baseUrl": "u", "model": "m", "profile": "balanced")" + corpus);
  expect_failure(
      {"--job", balanced, "--vision-compatibility-probe", "--engine-evidence", kEvidence},
      "usage error: --vision-compatibility-probe requires profile=vision");
  const std::string vision = job_file(R"({"baseUrl": "u", "model": "m", "profile": "vision")" + corpus);
  expect_failure({"--job", vision, "--vision-compatibility-probe"},
                 "usage error: --vision-compatibility-probe requires --engine-evidence with an "
                 "immutable sha256 identity");
  expect_failure({"--job", vision, "--vision-compatibility-probe", "--engine-evidence", "app:1"},
                 "usage error: --engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>");
  // The mode's requirements are checked only once the job and the corpus have loaded.
  const std::string no_corpus = job_file(
      R"({"baseUrl": "u", "model": "m", "profile": "balanced", "corpusDir": "/nonexistent"})");
  const auto r = run_binary({"--job", no_corpus, "--vision-compatibility-probe"});
  EXPECT_EQ(r.err.substr(0, (kFailure + "corpus error: ").size()), kFailure + "corpus error: ");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
