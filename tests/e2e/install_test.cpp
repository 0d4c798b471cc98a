// An installation into a prefix of the user's choice works from any working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace
}  // namespace tavrin::e2e
