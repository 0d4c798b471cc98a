/*
 * Holds the figure table to its promises: a figure is reachable from its enum value, its CSV
 * column and its key in the statistics JSON, and each route must end at the same table row. The
 * first test walks the whole table for that, the second pins chosen spellings as literals so that
 * a rename breaks a test, and the third reads values out of a small statistics object, flat and
 * nested.
 */
#include "figures/figures.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace tavrin::figures {
namespace {

using jsonval::Json;

// Two figures under one spelling would make a reader take one for the other.
TEST(FigureTable, ColumnAndStatisticsKeysAreUniqueAndFindTheirFigure) {
  std::set<std::string_view> columns;
  std::set<std::pair<std::string_view, std::string_view>> keys;
  for (const FigureInfo& f : table()) {
    SCOPED_TRACE(f.label);
    // Compares addresses, not contents: info() must hand back the table's own row, so a copy or a
    // row filed under another figure fails.
    EXPECT_EQ(&info(f.figure), &f);
    EXPECT_FALSE(f.label.empty());
    // A member names a value inside the object stored under summary, so a member without a summary
    // could not be looked up.
    EXPECT_TRUE(f.member.empty() || !f.summary.empty());
    if (!f.column.empty()) {
      EXPECT_TRUE(columns.insert(f.column).second) << f.column;
      EXPECT_EQ(by_column(f.column), f.figure);
    }
    if (!f.summary.empty()) {
      // The pair is the key, since p50 and p99 of one object share the summary and differ in the
      // member alone.
      EXPECT_TRUE(keys.insert({f.summary, f.member}).second) << f.summary << " " << f.member;
      EXPECT_EQ(by_summary(f.summary, f.member), f.figure);
    }
  }
  // An empty spelling marks a figure without a column or key, so looking one up must not return
  // the first such row.
  EXPECT_EQ(by_column(""), std::nullopt);
  EXPECT_EQ(by_summary(""), std::nullopt);
  EXPECT_EQ(by_summary("send_lag_ms"), std::nullopt);  // an object, not a figure
}

// The spellings written in saved runs, in the protocol and in the CSV.
TEST(FigureTable, KeepsTheWrittenSpellings) {
  struct Case {
    Figure figure;
    std::string_view column, summary, member, heading;
  };
  const Case cases[] = {
      {Figure::OutputTps, "output_tok_s", "output_throughput", "", "output tok/s"},
      {Figure::TtftP50, "ttft_p50_ms", "median_ttft_ms", "", "TTFT p50 ms"},
      {Figure::TpotP99, "tpot_p99_ms", "p99_tpot_ms", "", "TPOT p99 ms"},
      {Figure::E2eP50, "e2e_p50_ms", "median_e2el_ms", "", "E2E p50 ms"},
      {Figure::ReasoningTokensMean, "reasoning_tokens_mean", "mean_reasoning_tokens", "",
       "reasoning tokens / request"},
      {Figure::TtftSchedP99, "sched_ttft_p99_ms", "ttft_from_schedule_ms", "p99",
       "TTFT from schedule p99 ms"},
      {Figure::PromptTps, "prompt_tok_s", "prompt_throughput", "", "prompt tok/s"},
      {Figure::PromptOutputTps, "prompt_output_tok_s", "prompt_output_throughput", "",
       "prompt + output tok/s"},
  };
  for (const Case& c : cases) {
    const FigureInfo& f = info(c.figure);
    EXPECT_EQ(f.column, c.column);
    EXPECT_EQ(f.summary, c.summary);
    EXPECT_EQ(f.member, c.member);
    EXPECT_EQ(heading(c.figure), c.heading);
  }
}

TEST(FigureTable, ReadsFlatAndNestedFiguresOfStatistics) {
  const Json stats = Json::parse(
      R"({"p99_ttft_ms":12.5,"median_ttft_ms":null,"mean_ttft_ms":"7",)"
      R"("send_lag_ms":{"p50":0.25,"p99":1},"ttft_from_schedule_ms":3})");
  struct Case {
    const Json* stats;
    Figure figure;
    std::optional<double> want;
  };
  const Json not_object = Json::array({1, 2});
  const Case cases[] = {
      {&stats, Figure::TtftP99, 12.5},
      {&stats, Figure::TtftP50, std::nullopt},   // null
      {&stats, Figure::TtftMean, std::nullopt},  // not a number
      {&stats, Figure::ItlP50, std::nullopt},    // absent
      {&stats, Figure::SendLagP50, 0.25},
      {&stats, Figure::SendLagP99, 1.0},
      {&stats, Figure::TtftSchedP50, std::nullopt},  // its object is a number
      {&stats, Figure::MaxPower, std::nullopt},      // no key in the statistics
      {&not_object, Figure::TtftP99, std::nullopt},
      {&not_object, Figure::SendLagP50, std::nullopt},
      {nullptr, Figure::SendLagP50, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(info(c.figure).label);
    // A missing, null or mistyped value reads as nullopt rather than 0, and so does a null or
    // non-object stats.
    EXPECT_EQ(read(c.stats, c.figure), c.want);
  }
}

}  // namespace
}  // namespace tavrin::figures
