#include "report/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/csv.h"
#include "report/tables.h"

namespace {

using tavrin::jsonval::Json;
using tavrin::report::PageAssets;
using tavrin::figures::Figure;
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

// Figures that differ by less than the runs' own noise are not shown as a win.
TEST(ReportPage, NoiseIsNotBold) {
  const std::vector<RunRecord> close = {run_with("a", 900, 40), run_with("b", 930, 41)};
  EXPECT_EQ(tavrin::report::build_page(close, kStubAssets).find("class=\"best\""),
            std::string::npos);
  // A run whose repeats spread by 40 % widens the noise: 900 against 1200 is within it.
  std::vector<RunRecord> spread = {run_with("a", 900, 40), run_with("b", 1200, 40)};
  spread[1].columns["cv_primary"] = 0.4;
  const std::string page = tavrin::report::build_page(spread, kStubAssets);
  EXPECT_EQ(page.find("class=\"best\""), std::string::npos);
  EXPECT_NE(page.find("by more than 40 %"), std::string::npos);
}

PointRecord closed_point(std::uint32_t c, double ttft_p50, double ttft_p99, double tps) {
  PointRecord p;
  p.phase = "ladder";
  p.concurrency = c;
  p.num_prompts = 75;
  p.completed = 75;
  p.values[Figure::TtftP50] = ttft_p50;
  p.values[Figure::TtftP99] = ttft_p99;
  p.values[Figure::OutputTps] = tps;
  return p;
}

// The text of the table row that begins with `first_cell` (a figure's name), tags removed,
// cells separated by "|".
std::string row_text(const std::string& page, std::size_t from, const std::string& first_cell) {
  const auto at = page.find(">" + first_cell + "<", from);
  if (at == std::string::npos) return "";
  const std::string row = page.substr(at + 1, page.find("</tr>", at) - at - 1);
  std::string text;
  bool tag = false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '<') {
      tag = true;
      if (row.compare(i, 3, "<td") == 0) text += '|';
    }
    if (!tag) text += row[i];
    if (row[i] == '>') tag = false;
  }
  return text;
}

// Two runs side by side, point by point: the ratio of each figure to the first run's, and
// whether the difference stays within the requests' own p50..p99 spread, which a median can
// honestly be held against; a p99 has no such measure and gets no verdict.
TEST(ReportPage, MatchedPointsSideBySide) {
  RunRecord np1 = run_with("np1", 100, 20);
  RunRecord np4 = run_with("np4", 300, 20);
  np1.points = {closed_point(1, 20, 35, 50), closed_point(4, 434, 600, 60),
                closed_point(8, 900, 1000, 60)};
  np4.points = {closed_point(1, 22, 40, 52), closed_point(4, 17, 30, 190)};
  np4.points[1].completed = 74;
  const std::vector<RunRecord> runs = {np1, np4};
  const std::string page = tavrin::report::build_page(runs, kStubAssets);
  const auto table = page.find("Matched points side by side");
  ASSERT_NE(table, std::string::npos);
  const auto c1 = page.find(">concurrency 1<", table);
  const auto c4 = page.find(">concurrency 4<", table);
  ASSERT_NE(c1, std::string::npos);
  ASSERT_NE(c4, std::string::npos);
  EXPECT_EQ(page.find(">concurrency 8<", table), std::string::npos);  // in one run only
  EXPECT_EQ(row_text(page, c1, "completed / planned"), "completed / planned|75 / 75|75 / 75||");
  EXPECT_EQ(row_text(page, c1, "TTFT p50 ms"),
            "TTFT p50 ms|20.0|22.0|1.10\u00d7|within spread (p50\u2013p99 of the requests)");
  EXPECT_EQ(row_text(page, c4, "completed / planned"), "completed / planned|75 / 75|74 / 75||");
  EXPECT_EQ(row_text(page, c4, "TTFT p50 ms"),
            "TTFT p50 ms|434|17.0|0.04\u00d7|apart (p50\u2013p99 of the requests)");
  EXPECT_EQ(row_text(page, c4, "TTFT p99 ms"), "TTFT p99 ms|600|30.0|0.05\u00d7|");
  EXPECT_EQ(row_text(page, c4, "output tok/s"), "output tok/s|60.0|190|3.17\u00d7|");
  // Only a ratio apart from the spread is bold.
  EXPECT_EQ(count(page, "<td class=\"apart\">"), 1u);
  // The point tables count requests in whole numbers.
  EXPECT_NE(page.find("<td>74 / 75</td>"), std::string::npos);

  // One run alone has nothing to compare.
  EXPECT_EQ(tavrin::report::build_page(std::vector<RunRecord>{np1}, kStubAssets)
                .find("Matched points side by side"),
            std::string::npos);
}

// A run of rate points only: no empty closed-loop charts; its rate table shows the schedule's
// own rate, the requests that waited for a slot, the verdict on the SLO edge, the points with
// too few requests for the step, and what the machine was doing when the client fell behind.
TEST(ReportPage, RateOnlyRunShowsItsRateView) {
  const std::string lines =
      R"({"event":"phase","phase":"rate"}
{"achieved_rps":3.21,"concurrency":4,"event":"point","num_prompts":100,"offered_rps":3.0,)"
      R"("phase":"rate","schedule_spread_rps":0.301511,"scheduled_rps":3.24,)"
      R"("summary":{"completed":100,)"
      R"("p99_tpot_ms":20.0,"waited":7,"client_behind":false,"send_lag_ms":{"p50":0.1,"p99":0.5},)"
      R"("ttft_from_schedule_ms":{"p50":40.0,"p99":300.0}}}
{"achieved_rps":3.3,"concurrency":4,"event":"point","num_prompts":100,"offered_rps":3.25,)"
      R"("phase":"rate","schedule_spread_rps":0.326634,"scheduled_rps":3.31,)"
      R"("summary":{"completed":100,)"
      R"("p99_tpot_ms":20.0,"waited":0,"client_behind":true,"send_lag_ms":{"p50":0.9,"p99":4.5},)"
      R"("host":{"load_1m":5.5,"processors":2,"process_cpu":0.2},)"
      R"("ttft_from_schedule_ms":{"p50":40.0,"p99":310.0}}}
)";
  auto run = tavrin::report::read_run(lines, std::nullopt, "rates/run.jsonl");
  ASSERT_TRUE(run);
  const std::vector<RunRecord> runs = {*run};
  const std::string page = tavrin::report::build_page(runs, kStubAssets);
  for (const char* closed : {"chart-throughput", "chart-ttft\"", "chart-itl", "chart-goodput",
                             "chart-tradeoff"}) {
    EXPECT_EQ(page.find(closed), std::string::npos) << closed;
  }
  EXPECT_NE(page.find("chart-rate-achieved"), std::string::npos);
  EXPECT_NE(page.find("<th>scheduled req/s</th><th>achieved req/s</th><th>waited for a slot</th>"),
            std::string::npos);
  EXPECT_NE(page.find("<td>3.00</td><td>3.24</td><td>3.21</td><td>7</td>"), std::string::npos);
  EXPECT_NE(page.find("SLO from the schedule: met at every rate tried, up to 3.25 req/s: try "
                      "higher rates (and a higher maxInFlight, when one is set)."),
            std::string::npos);
  EXPECT_EQ(count(page, "too few requests for the step between rates"), 2u);
  EXPECT_NE(page.find("the machine was busy (load average 5.50 on 2 processors, the client used "
                      "0.20 of a processor)"),
            std::string::npos);
  // The headline describes the rate point at the highest rate that met the SLO, and leaves out
  // the closed-loop rows a rate run has no value for.
  EXPECT_NE(page.find("At a rate: what the engine served"), std::string::npos);
  EXPECT_NE(page.find("Offered request rate <span class=\"unit\">req/s</span></th><td>3.25</td>"),
            std::string::npos);
  EXPECT_NE(page.find("Time per output token, p99 <span class=\"unit\">ms</span></th><td>20.0"
                      "</td>"),
            std::string::npos);
  EXPECT_EQ(page.find("Output speed of one stream"), std::string::npos);
  EXPECT_EQ(page.find("Goodput within the SLO"), std::string::npos);
  // The bench-v2 corpus has no prompt counts: no prompt rows.
  EXPECT_EQ(page.find("Prompt throughput"), std::string::npos);
  // The headline's highest rate is followed by where the edge lies.
  const auto top = page.find("Highest request rate meeting the SLO, from the schedule");
  const auto edge = page.find("\u2026 where the SLO edge lies</th><td class=\"text\">met at every "
                              "rate tried, up to 3.25 req/s");
  EXPECT_NE(top, std::string::npos);
  EXPECT_NE(edge, std::string::npos);
  EXPECT_LT(top, edge);

  // The CSV appends the rate columns, and only for a run with rate points.
  const std::string csv = tavrin::report::points_csv(runs);
  const std::string header = csv.substr(0, csv.find("\r\n"));
  EXPECT_TRUE(header.ends_with(",sched_ttft_p99_ms,scheduled_req_s,waited,schedule_spread_req_s,"
                               "load_1m,processors,client_cpu"))
      << header;
  EXPECT_NE(csv.find(",3.24,7,0.301511,,,\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",3.31,0,0.326634,5.5,2,0.2\r\n"), std::string::npos) << csv;
  const std::string closed =
      tavrin::report::points_csv(std::vector<RunRecord>{run_with("a", 1, 1)});
  EXPECT_TRUE(closed.substr(0, closed.find("\r\n")).ends_with(",sched_ttft_p99_ms"));
}

TEST(ReportCsv, HeaderSpellsEveryColumnAsWritten) {
  const std::string base =
      "run,label,point,phase,concurrency,completed,planned,failed,output_tok_s,goodput_req_s,"
      "ttft_p50_ms,ttft_p99_ms,itl_p50_ms,itl_p99_ms,tpot_p99_ms,e2e_p50_ms,avg_power_w,"
      "max_power_w,slo,client_busy,bursts,figures_from,offered_req_s,achieved_req_s,"
      "send_lag_p50_ms,send_lag_p99_ms,sched_ttft_p50_ms,sched_ttft_p99_ms";
  const std::string answer = ",ttfa_p50_ms,ttfa_p99_ms,reasoning_tokens_mean";
  const std::string rate =
      ",scheduled_req_s,waited,schedule_spread_req_s,load_1m,processors,client_cpu";
  struct Case {
    bool answer, rate;
    std::string want;
  };
  const Case cases[] = {{false, false, base},
                        {true, false, base + answer},
                        {false, true, base + rate},
                        {true, true, base + answer + rate}};
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin::report::csv_header(c.answer, c.rate), c.want);
  }
}

// Each figure cell sits under the column the figure table names for it.
TEST(ReportCsv, FigureCellsSitUnderTheirColumns) {
  RunRecord run;
  run.source = "r.jsonl";
  PointRecord p;
  p.phase = "rate";
  p.completed = 3;
  p.answer_figures = true;
  double next = 1.5;
  for (const auto& f : tavrin::figures::table()) {
    p.values[f.figure] = next++;
  }
  run.points.push_back(p);
  const std::string csv = tavrin::report::points_csv(std::vector<RunRecord>{run});
  const auto split = [](std::string_view line) {
    std::vector<std::string> cells(1);
    for (char ch : line) {
      if (ch == ',') {
        cells.emplace_back();
      } else {
        cells.back().push_back(ch);
      }
    }
    return cells;
  };
  const std::size_t end = csv.find("\r\n");
  const auto header = split(csv.substr(0, end));
  const auto row = split(csv.substr(end + 2, csv.find("\r\n", end + 2) - end - 2));
  ASSERT_EQ(header.size(), row.size());
  std::size_t figures = 0;
  for (std::size_t k = 0; k < header.size(); ++k) {
    const auto f = tavrin::figures::by_column(header[k]);
    if (!f) continue;
    SCOPED_TRACE(header[k]);
    EXPECT_EQ(row[k], tavrin::report::csv_number(p.figure(*f)));
    ++figures;
  }
  EXPECT_EQ(figures, 21u);  // every figure column of the header
}

TEST(ReportPage, PowerChartAndSaturationNoteOnlyWhenRecorded) {
  std::vector<RunRecord> runs = {run_with("a", 1, 1)};
  std::string page = tavrin::report::build_page(runs, kStubAssets);
  EXPECT_EQ(page.find("chart-power"), std::string::npos);
  EXPECT_EQ(page.find("class=\"saturated\""), std::string::npos);
  EXPECT_EQ(page.find("Points ringed"), std::string::npos);

  runs[0].points[0].values[Figure::AvgPower] = 300;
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

// The report's words where a figure is absent for a reason: the run's goodput withheld or 0 (the
// terminal's rule), and replies that never got past their thinking.
TEST(ReportPage, AbsentFiguresSayWhy) {
  struct Case {
    Json goodput;
    std::string cell;
  };
  const Case cases[] = {
      {9.62, "<td>9.62</td>"},
      {0.0, "<td>0.00 <span class=\"why\">no point at concurrency 2 or more with at least 100 "
            "requests had 99 % of them within the SLO</span></td>"},
      {nullptr, "<td>\u2014 <span class=\"why\">withheld: no point at concurrency 2 or more "
                "with at least 100 requests</span></td>"},
  };
  for (const Case& c : cases) {
    RunRecord run = run_with("m", 100, 20);
    run.columns["goodput_rps"] = c.goodput;
    const std::string page = tavrin::report::build_page(std::vector<RunRecord>{run}, kStubAssets);
    const auto row = page.find("Goodput within the SLO");
    ASSERT_NE(row, std::string::npos);
    EXPECT_EQ(page.find(c.cell, row), page.find("<td", row)) << c.cell;
  }

  RunRecord thinking = run_with("m", 100, 20);
  PointRecord& p = thinking.points.front();
  p.answer_figures = true;
  p.values[Figure::TtftP50] = 30;
  p.values[Figure::ReasoningTokensMean] = 128;
  const std::string page =
      tavrin::report::build_page(std::vector<RunRecord>{thinking}, kStubAssets);
  EXPECT_EQ(count(page, "<td class=\"text\">no answer after thinking</td>"), 2u);
}

}  // namespace
