#include "report/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/tables.h"

namespace {

using tavrin::jsonval::Json;
using tavrin::report::PageAssets;
using tavrin::report::PointRecord;
using tavrin::report::RunRecord;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const PageAssets kStubAssets{"window.Chart=function(){};", "Chart.js vX", "/*page*/", "/*css*/"};

RunRecord run_with(std::string model, double multi_tps, double ttft_ms) {
  RunRecord run;
  run.source = "runs/" + model + "/run.jsonl";
  run.model = std::move(model);
  run.columns = {{"tokens_per_sec_multi", multi_tps}, {"ttft_ms", ttft_ms}};
  PointRecord p;
  p.phase = "ladder";
  p.concurrency = 1;
  p.num_prompts = 15;
  p.completed = 15;
  run.points.push_back(p);
  return run;
}

TEST(ReportPage, ScriptDataCannotCloseItsElement) {
  const std::string hostile[] = {"</script><script>alert(1)</script>",
                                 "<!--",
                                 "a&b>c",
                                 "line\u2028sep\u2029end",
                                 "quote\"back\\slash",
                                 "\xff\xfe not UTF-8"};
  for (const auto& text : hostile) {
    const Json value = {{"label", text}};
    const std::string out = tavrin::report::script_json(value);
    for (const char* bad : {"<", ">", "&", "\u2028", "\u2029"}) {
      EXPECT_EQ(out.find(bad), std::string::npos) << text;
    }
    const Json back = Json::parse(out);
    EXPECT_EQ(back, Json::parse(tavrin::jsonval::dump_compact(value))) << text;
  }
}

TEST(ReportPage, HtmlTextIsEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain · text", "plain · text"},
      {"<b>&amp;</b>", "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
      {"a\"b'c", "a&quot;b&#39;c"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavrin::report::escape_html(c.in), c.out);
}

// A model name from a file reaches the page as text only: the page's own scripts are the
// only elements that open or close.
TEST(ReportPage, RunTextsNeverBecomeMarkup) {
  RunRecord run = run_with("m</script><script>bad()</script><img src=x onerror=bad()>", 1, 1);
  run.status = "<i>ok</i>";
  run.env_warnings = {"<b>w</b>"};
  run.points[0].phase = "<u>ladder</u>";
  const std::vector<RunRecord> runs = {run};
  const std::string page = tavrin::report::build_page(runs, kStubAssets);
  EXPECT_EQ(count(page, "<script"), 4u);  // error recorder, data, library, page script
  EXPECT_EQ(count(page, "</script>"), 4u);
  for (const char* tag : {"<img", "<i>", "<b>", "<u>"}) {
    EXPECT_EQ(page.find(tag), std::string::npos) << tag;
  }
  EXPECT_NE(page.find("m&lt;/script&gt;&lt;script&gt;bad()"), std::string::npos);
}

TEST(ReportPage, TheBestValueOfEachRowIsMarked) {
  const std::vector<RunRecord> runs = {run_with("a", 900, 40), run_with("b", 1200, 55)};
  const std::string page = tavrin::report::build_page(runs, kStubAssets);
  EXPECT_NE(page.find("<td class=\"best\">1200</td>"), std::string::npos);  // higher is better
  EXPECT_NE(page.find("<td>900</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"best\">40.0</td>"), std::string::npos);  // lower is better
  EXPECT_NE(page.find("<td>55.0</td>"), std::string::npos);

  const std::vector<RunRecord> equal = {run_with("a", 900, 40), run_with("b", 900, 40)};
  EXPECT_EQ(tavrin::report::build_page(equal, kStubAssets).find("class=\"best\""),
            std::string::npos);
}

TEST(ReportPage, PowerChartAndSaturationNoteOnlyWhenRecorded) {
  std::vector<RunRecord> runs = {run_with("a", 1, 1)};
  std::string page = tavrin::report::build_page(runs, kStubAssets);
  EXPECT_EQ(page.find("chart-power"), std::string::npos);
  EXPECT_EQ(page.find("class=\"saturated\""), std::string::npos);
  EXPECT_EQ(page.find("Points ringed"), std::string::npos);

  runs[0].points[0].avg_power_w = 300;
  runs[0].points[0].client_busy = 0.93;
  page = tavrin::report::build_page(runs, kStubAssets);
  EXPECT_NE(page.find("id=\"chart-power\""), std::string::npos);
  EXPECT_NE(page.find("<tr class=\"saturated\">"), std::string::npos);
  EXPECT_NE(page.find("Points ringed in black"), std::string::npos);
  EXPECT_NE(page.find("93.0 % <span class=\"warn\">client near saturation: latencies may include "
                      "client delay</span>"),
            std::string::npos);
}

TEST(ReportPage, WorkloadFiguresOfThePointLinesAreShown) {
  const std::string lines =
      R"({"event":"phase","phase":"ladder"}
{"concurrency":1,"event":"point","num_prompts":15,"phase":"ladder","summary":{"completed":15.0}}
{"concurrency":4,"event":"point","num_prompts":75,"phase":"ladder","summary":{"completed":75.0,)"
      R"("input_tokens":{"asked_mean":298.28,"counted_mean":300.0,"error_pct_mean":0.58,)"
      R"("error_pct_max":3.1,"requests":19},"turns":[{"turn":1,"ttft_p50_ms":10.69,)"
      R"("prompt_tokens_mean":293.47},{"turn":2,"ttft_p50_ms":16.17,"prompt_tokens_mean":660.53}]}}
)";
  auto run = tavrin::report::read_run(lines, std::nullopt, "chats/run.jsonl");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->points.size(), 2u);
  EXPECT_FALSE(run->points[0].has_workload_figures());
  const std::vector<RunRecord> runs = {*run};
  const std::string page = tavrin::report::build_page(runs, kStubAssets);
  EXPECT_NE(page.find("<th>turn 2 TTFT p50 ms (tokens)</th>"), std::string::npos);
  EXPECT_NE(page.find("<td>10.7 (293)</td><td>16.2 (661)</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>298</td><td>300</td><td>0.58</td><td>3.10</td>"), std::string::npos);
  // Only the point with the figures has a row.
  EXPECT_EQ(count(page, "(tokens)</th>"), 2u);
  EXPECT_EQ(count(page, "prompt tokens asked"), 1u);

  // The bench-v2 corpus carries no such figures: no such table.
  const std::vector<RunRecord> plain = {run_with("a", 1, 1)};
  EXPECT_EQ(tavrin::report::build_page(plain, kStubAssets).find("prompt tokens asked"),
            std::string::npos);
}

TEST(ReportPage, FiguresReadAtAGlance) {
  struct Case {
    std::optional<double> value;
    std::string text;
  };
  const Case cases[] = {{std::nullopt, "\u2014"}, {1234.56, "1235"}, {99.94, "99.9"},
                        {12.345, "12.3"},         {0.5, "0.50"},     {-3.0, "-3.00"}};
  for (const auto& c : cases) EXPECT_EQ(tavrin::report::format_figure(c.value), c.text);
}

}  // namespace
