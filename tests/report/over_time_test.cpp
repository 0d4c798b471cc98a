// The run over time as the report reads it from a saved folder: the points' seconds, steady
// windows and failure-counted tails, and the engine's metrics (tests/report/fixtures/timeline:
// a point at concurrency 1, then one at 4 whose later requests wait longer and one of which
// fails; the engine read through two URLs and their sum).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "report/page.h"
#include "report/run_data.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

const fs::path kFixture = fs::path(TAVRIN_REPORT_FIXTURES) / "timeline";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Folder {
  std::string lines = read_text(kFixture / "run.jsonl");
  std::string meta = read_text(kFixture / "run-meta.json");
  std::string requests = read_text(kFixture / "requests.jsonl");
  std::string engine = read_text(kFixture / "engine-metrics.jsonl");
};

TEST(OverTime, PointsGetTheirSecondsSteadyWindowsAndTails) {
  const Folder f;
  const auto run = report::read_run(report::RunTexts{f.lines, f.meta, f.requests, f.engine}, "t");
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_EQ(run->points.size(), 2u);
  const report::PointRecord& one = run->points[0];
  const report::PointRecord& four = run->points[1];
  // Concurrency 1 from 1,000 to 4,000 ms: seconds 1 to 4.
  ASSERT_EQ(one.seconds.size(), 4u);
  EXPECT_DOUBLE_EQ(one.seconds.front().t_s, 1);
  EXPECT_NEAR(one.seconds[1].in_flight, 1.0, 1e-9);
  // Four slots from 4,500 ms (one every 10 ms); the first slot to run dry ends at 6,430 ms.
  ASSERT_TRUE(four.steady_window);
  EXPECT_DOUBLE_EQ(four.steady_window->from_ms, 4530);
  EXPECT_DOUBLE_EQ(four.steady_window->to_ms, 6430);
  ASSERT_TRUE(four.steady && four.whole);
  EXPECT_EQ(four.steady->requests, 8u);
  EXPECT_EQ(four.steady->failed, 1u);
  EXPECT_EQ(four.whole->requests, 12u);
  // One failure in twelve puts the failure-counted p99 among the failures; none in six does not.
  EXPECT_TRUE(four.whole->ttft_p99_failures.failed);
  EXPECT_TRUE(four.whole->e2e_p99_failures.failed);
  EXPECT_DOUBLE_EQ(*four.whole->ttft_p99_ms, 600);
  EXPECT_FALSE(one.whole->ttft_p99_failures.failed);
  EXPECT_DOUBLE_EQ(*one.whole->ttft_p99_failures.ms, 50);
  std::uint32_t failures = 0;
  for (const auto& s : four.seconds) failures += s.failures;
  EXPECT_EQ(failures, 1u);
}

TEST(OverTime, EngineMetricsPreferTheCombinedLines) {
  const Folder f;
  const auto run = report::read_run(report::RunTexts{f.lines, f.meta, f.requests, f.engine}, "t");
  ASSERT_TRUE(run);
  const jsonval::Json& reads = run->engine_metrics;
  ASSERT_TRUE(reads.is_array());
  EXPECT_EQ(reads.size(), 18u);  // one read in three is the sum
  EXPECT_EQ(reads[0]["phase"], "before");
  EXPECT_EQ(reads[12]["running"], 4);  // the sum of two replicas' 2 at concurrency 4

  struct Case {
    const char* label;
    std::string text;
    std::size_t reads;
    double first_running;
  } cases[] = {
      {"one URL, garbage between",
       "{\"t_ms\":0,\"url\":\"http://a/metrics\",\"running\":3}\nnot json\n"
       "{\"t_ms\":500,\"url\":\"http://a/metrics\",\"running\":5,\"kv_usage\":0.5}\n",
       2, 3},
      {"several URLs without a sum: the first URL's",
       "{\"t_ms\":0,\"url\":\"http://a/metrics\",\"running\":1}\n"
       "{\"t_ms\":0,\"url\":\"http://b/metrics\",\"running\":7}\n",
       1, 1},
      {"lines without t_ms or url are passed over", "{\"running\":1}\n{\"t_ms\":1}\n", 0, 0},
  };
  for (const Case& c : cases) {
    const jsonval::Json kept = report::read_engine_metrics(c.text);
    if (c.reads == 0) {
      EXPECT_TRUE(kept.is_null()) << c.label;
      continue;
    }
    ASSERT_EQ(kept.size(), c.reads) << c.label;
    EXPECT_EQ(kept[0]["running"], c.first_running) << c.label;
    EXPECT_TRUE(kept[0]["waiting"].is_null()) << c.label;
  }
}

TEST(OverTime, PageShowsTheTimelineAndSaysWhatIsMissing) {
  const Folder f;
  const report::PageAssets assets{"", "chart", "", "", "/* timeline */"};
  const auto with = report::read_run(report::RunTexts{f.lines, f.meta, f.requests, f.engine}, "t");
  const auto without =
      report::read_run(report::RunTexts{f.lines, f.meta, f.requests, std::nullopt}, "t");
  ASSERT_TRUE(with && without);
  const std::string a = report::build_page(std::span(&*with, 1), assets);
  const std::string b = report::build_page(std::span(&*without, 1), assets);
  EXPECT_NE(a.find("id=\"timeline-0-engine\""), std::string::npos);
  EXPECT_EQ(b.find("id=\"timeline-0-engine\""), std::string::npos);
  EXPECT_NE(b.find("the engine's metrics were not read in this run"), std::string::npos);
  // The steady table: the failure-counted tail of the point that lost a request.
  EXPECT_NE(a.find("<td class=\"warn\">failed</td>"), std::string::npos);
  // A run saved without the run's clock has neither timeline nor steady table.
  const std::string old = read_text(fs::path(TAVRIN_REPORT_FIXTURES) / "interrupted" / "requests.jsonl");
  const auto before = report::read_run(
      report::RunTexts{read_text(fs::path(TAVRIN_REPORT_FIXTURES) / "interrupted" / "run.jsonl"),
                       std::nullopt, old, std::nullopt},
      "old");
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->points[0].seconds.empty());
  const std::string c = report::build_page(std::span(&*before, 1), assets);
  EXPECT_EQ(c.find("class=\"timeline\""), std::string::npos);
  EXPECT_EQ(c.find("class=\"steady\""), std::string::npos);
}

}  // namespace
