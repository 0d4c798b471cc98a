// An installation into a prefix of the user's choice works from any working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/bench_process.h"
#include "support/sim_engine.h"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using testing::SimEngine;

TEST(Install, InstalledHarnessFindsItsCorpusFromAnyFolder) {
  WorkDir prefix;
  const std::string install = std::string("'") + TAVRIN_CMAKE_COMMAND + "' --install '" +
                              TAVRIN_BUILD_DIR + "' --prefix '" + prefix.path().string() +
                              "' > /dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  const fs::path bin = prefix.path() / "bin";
  const fs::path lib = prefix.path() / TAVRIN_LIB_INSTALL_DIR;
  EXPECT_TRUE(fs::is_regular_file(bin / "tavrin-sim-engine"));
  EXPECT_TRUE(fs::is_regular_file(lib / "libnvidia-ml.so.1"));
  for (const char* profile :
       {"balanced", "prefill_heavy", "decode_heavy", "context_max", "vision"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / TAVRIN_CORPUS_INSTALL_DIR / "bench-v2" /
                                    (std::string(profile) + ".jsonl")));
  }

  // A job file in a folder of its own, named relative to it; no corpus folder anywhere near.
  SimEngine engine({"--no-delay"});
  WorkDir elsewhere;
  elsewhere.write("job.json", make_job(engine.base_url(), "balanced", "throughput", 1).dump());
  const auto run = run_program((bin / "tavrin-bench").string(), elsewhere.path(),
                               {"--job", "job.json"}, {{"LD_LIBRARY_PATH", lib.string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  // The installed stand-in GPU library was found too. (This engine writes its tokens in
  // blocks of 64 without delay, which the run rightly says on standard error.)
  EXPECT_EQ(run.err.find("NVML"), std::string::npos) << run.err;
  const json result = result_line(run);
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["status"], "ok");
  EXPECT_TRUE(result["bench_version"].get<std::string>().starts_with("bench-v2:balanced@"));
}

// The build run from outside its checkout: it finds the checkout's corpus, and a job it printed
// in one folder (its workload named relative to that folder) runs from another.
TEST(Install, BuildRunsFromAnotherFolder) {
  SimEngine engine({"--no-delay"});
  WorkDir elsewhere;
  json job = make_job(engine.base_url(), "balanced", std::nullopt, 1);
  job["concurrencies"] = {1};
  job["requestsPerPoint"] = 2;
  elsewhere.write("job.json", job.dump());
  const auto corpus_run = run_program(TAVRIN_BENCH_BINARY, elsewhere.path(), {"--job", "job.json"});
  EXPECT_EQ(corpus_run.status, 0) << corpus_run.err;
  const json result = result_line(corpus_run);
  ASSERT_FALSE(result.is_null());
  EXPECT_TRUE(result["bench_version"].get<std::string>().starts_with("bench-v2:balanced@"));

  WorkDir made_in, run_in;
  made_in.write("prompts.jsonl", "{\"prompt\": \"one\"}\n{\"prompt\": \"two\"}\n");
  // The job is printed for a person to keep, over several lines: written by the shell.
  const fs::path kept_path = run_in.path() / "kept.json";
  const std::string print = "cd '" + made_in.path().string() + "' && '" + TAVRIN_BENCH_BINARY +
                            "' run --url=" + engine.base_url() +
                            " --model sim-model --workload=prompts.jsonl --concurrency 1 "
                            "--requests 2 --print-job > '" + kept_path.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(print.c_str()), 0);
  std::ifstream in(kept_path);
  const json kept = json::parse(in);
  const fs::path file = kept["workload"]["file"].get<std::string>();
  EXPECT_TRUE(file.is_absolute()) << file;
  EXPECT_EQ(fs::canonical(file), fs::canonical(made_in.path() / "prompts.jsonl"));
  const auto again = run_program(TAVRIN_BENCH_BINARY, run_in.path(), {"--job", "kept.json"});
  EXPECT_EQ(again.status, 0) << again.err;
  const json kept_result = result_line(again);
  ASSERT_FALSE(kept_result.is_null());
  EXPECT_TRUE(kept_result["bench_version"].get<std::string>().starts_with("jsonl:"));
}

}  // namespace
}  // namespace tavrin::e2e
