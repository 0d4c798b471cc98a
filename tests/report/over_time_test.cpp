// The run over time as the report reads it from a saved folder: the points' seconds, steady
// windows and failure-counted tails, and the engine's metrics (tests/report/fixtures/timeline:
// a point at concurrency 1, then one at 4 whose later requests wait longer and one of which
// fails; the engine read through two URLs and their sum).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "report/over_time.h"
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

// A rate point held by a cap: the timeline's data carries the client's queue each second and
// the send lag of the requests sent in it; a closed-loop point has neither.
TEST(OverTime, TimelineCarriesTheClientQueueOfARatePoint) {
  const std::string lines =
      R"({"concurrency":1,"event":"point","num_prompts":2,"phase":"ladder","summary":{"completed":2}}
{"achieved_rps":2,"concurrency":1,"event":"point","num_prompts":3,"offered_rps":10.0,)"
      R"("phase":"rate","summary":{"completed":3}}
)";
  std::string requests;
  const auto request = [&requests](int point, double start, double end, double lag) {
    requests += "{\"point\":" + std::to_string(point) + ",\"start_ms\":" + std::to_string(start) +
                ",\"end_ms\":" + std::to_string(end) + ",\"ttft_ms\":10,\"output_tokens\":1";
    if (lag >= 0) {
      requests += ",\"scheduled_ms\":" + std::to_string(start - lag - 3000) +
                  ",\"send_lag_ms\":" + std::to_string(lag);
    }
    requests += "}\n";
  };
  request(0, 0, 900, -1);
  request(0, 900, 1900, -1);
  // One request in flight at a time from 3,000 ms; the schedule made all three due by 3,200.
  request(1, 3000, 3800, 0);
  request(1, 3800, 4600, 700);   // due at 3,100: queued 3,100..3,800
  request(1, 4600, 5400, 1400);  // due at 3,200: queued 3,200..4,600
  const auto run = report::read_run(report::RunTexts{lines, std::nullopt, requests, std::nullopt},
                                    "capped");
  ASSERT_TRUE(run) << run.error().display();
  const jsonval::Json timeline = report::timeline_json(*run);
  ASSERT_EQ(timeline["points"].size(), 2u);
  constexpr std::size_t kQueued = 8, kLag50 = 9, kLag99 = 10;
  for (const jsonval::Json& row : timeline["points"][0]["seconds"]) {
    ASSERT_EQ(row.size(), 11u);
    EXPECT_TRUE(row[kQueued].is_null() && row[kLag99].is_null()) << row;
  }
  const jsonval::Json& rate = timeline["points"][1]["seconds"];
  ASSERT_EQ(rate.size(), 3u);  // seconds 3, 4 and 5
  EXPECT_NEAR(rate[0][kQueued].get<double>(), 0.7 + 0.8, 1e-6);  // both queued in second 3
  EXPECT_NEAR(rate[1][kQueued].get<double>(), 0.6, 1e-6);        // the last until 4,600
  EXPECT_NEAR(rate[2][kQueued].get<double>(), 0.0, 1e-6);
  EXPECT_NEAR(rate[0][kLag50].get<double>(), 350, 1e-6);  // sent at 3,000 and 3,800
  EXPECT_NEAR(rate[1][kLag99].get<double>(), 1400, 1e-6);
  EXPECT_TRUE(rate[2][kLag99].is_null());  // nothing sent in second 5
  // The page says what the queue is.
  const std::string page =
      report::build_page(std::span(&*run, 1), report::PageAssets{"", "chart", "", "", "/* timeline */"});
  EXPECT_NE(page.find("the requests queued in the client"), std::string::npos);
}

}  // namespace
