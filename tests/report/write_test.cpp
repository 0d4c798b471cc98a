#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report/report.h"

namespace {

namespace fs = std::filesystem;

class WriteReport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "write-report-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "run");
    std::ofstream(dir_ / "run" / "run.jsonl") << R"({"event":"phase","phase":"warmup"})"
                                                 "\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(WriteReport, ThePageReplacesTheTargetWhole) {
  const fs::path out = dir_ / "report.html";
  std::ofstream(out) << "old";
  std::ofstream(dir_ / "run" / "run-meta.json") << R"({"model":"meta-named-model"})";
  const std::vector<fs::path> runs = {dir_ / "run" / "run.jsonl"};
  ASSERT_TRUE(tavrin::report::write_report(runs, out));
  std::ifstream in(out);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("meta-named-model"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(WriteReport, FailuresNameTheFileAndLeaveNothingBehind) {
  struct Case {
    std::vector<fs::path> runs;
    fs::path out;
    std::string message;
  };
  const fs::path run = dir_ / "run" / "run.jsonl";
  const fs::path out = dir_ / "report.html";
  const Case cases[] = {
      {{}, out, "report needs at least one run file"},
      {{dir_ / "run"}, out, (dir_ / "run").string() + " is a folder; name its run.jsonl"},
      {{run, dir_ / "none.jsonl"},
       out,
       "cannot read " + (dir_ / "none.jsonl").string() +
           ": No such file or directory (os error 2)"},
      {{run},
       dir_ / "missing" / "r.html",
       "cannot write " + (dir_ / "missing" / "r.html").string() +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto status = tavrin::report::write_report(c.runs, c.out);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().display(), "usage error: " + c.message);
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
