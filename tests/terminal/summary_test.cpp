/*
 * Builds point statistics as JSON, turns them into rows with summary_row and compares the text
 * made from those rows with exact lines or fragments. The tables depend on the rows, while the
 * headline and verdict lines also take the objective, a result document that may be null and the
 * run's status; format_summary joins them into one report. Two helpers supply baseline statistics
 * for closed-loop and rate points, and tests override the fields they care about. The expected
 * strings fix column widths, rounding and the "-" for absent figures.
 */
#include "terminal/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tavrin::terminal {
namespace {

using figures::Figure;
using jsonval::Json;

// The caller chooses the completed count, the failures by kind and the output throughput; the rest
// is fixed. There is no p99_tpot_ms, so the TPOT column shows "-" unless a test adds it. Passing
// `{}` for the failures gives a JSON null, which leaves the failed count absent, whereas
// Json::object() counts as 0 failures.
Json stats_at(double completed, Json failures, double tokens_per_s) {
  return Json{{"completed", completed},    {"failure_counts", std::move(failures)},
              {"request_throughput", 2.5}, {"output_throughput", tokens_per_s},
              {"median_ttft_ms", 41.26},   {"p99_ttft_ms", 120.0},
              {"median_itl_ms", 9.04},     {"p99_itl_ms", 31.5},
              {"median_e2el_ms", 2400.0},  {"request_goodput", 2.25}};
}

TEST(Summary, RowTakesThePointStatistics) {
  const SummaryRow row = summary_row(
      "bisection", 48, stats_at(90, {{"http_error", 3}, {"decode_timeout", 1}}, 5e3), 0.81);
  EXPECT_EQ(row.phase, "bisection");
  EXPECT_EQ(row.concurrency, 48u);
  EXPECT_EQ(row.ok, 90);
  // The failed count is the sum over the kinds: 3 http_error and 1 decode_timeout make 4.
  EXPECT_EQ(row.failed, 4);
  EXPECT_EQ(row.values[Figure::OutputTps], 5e3);
  EXPECT_EQ(row.values[Figure::TtftP99], 120.0);
  EXPECT_TRUE(row.near_saturation);
  // The mark needs more than 0.8: the row above has 0.81 and is marked, this one has exactly 0.8
  // and is not.
  EXPECT_FALSE(summary_row("ladder", 1, stats_at(1, {}, 1), 0.8).near_saturation);

  // Missing or null statistics stay absent.
  const SummaryRow bare = summary_row("ladder", 1, Json{{"p99_itl_ms", nullptr}}, 0);
  // Absent is not the same as zero: a table prints "-" for an absent count and 0 for a point that
  // lost nothing.
  EXPECT_FALSE(bare.ok);
  EXPECT_FALSE(bare.failed);
  EXPECT_FALSE(bare.values[Figure::ItlP99]);
}

TEST(Summary, TableAlignsColumnsAndMarksSaturatedPoints) {
  // The rows cover three cases: a plain point, one marked for a client value of 0.93, and one with
  // no statistics whose last argument, 0.97, brings the note about bursts.
  const SummaryRow rows[] = {
      summary_row("ladder", 1, stats_at(75, Json::object(), 401.26), 0.1),
      summary_row("ladder", 256, stats_at(1000, {{"http_error", 12}}, 12345.67), 0.93),
      summary_row("repeat", 8, Json::object(), 0.0, 0.97),
  };
  // The phase is left-aligned and the numbers right-aligned, each column as wide as its widest
  // cell. Notes follow the last column without a heading of their own. Rounding shows in 401.26 as
  // 401.3, 41.26 as 41.3 and 9.04 as 9.0.
  EXPECT_EQ(format_table(rows),
            "phase   conc    ok  failed  req/s  out tok/s  TTFT p50 ms  TTFT p99 ms  ITL p50 ms  "
            "ITL p99 ms  TPOT p99 ms  E2E p50 ms  goodput req/s\n"
            "------  ----  ----  ------  -----  ---------  -----------  -----------  ----------  "
            "----------  -----------  ----------  -------------\n"
            "ladder     1    75       0   2.50      401.3         41.3        120.0         9.0  "
            "      31.5            -      2400.0           2.25\n"
            "ladder   256  1000      12   2.50    12345.7         41.3        120.0         9.0  "
            "      31.5            -      2400.0           2.25  client near saturation: latencies "
            "may include client delay\n"
            "repeat     8     -       -      -          -            -            -           -  "
            "         -            -           -              -  events arrived in bursts: a proxy "
            "or the engine batches them; ITL describes the bursts, not the engine's token pace\n");
  // A value of 0.5 sets no bursts mark, and neither does leaving the argument out.
  EXPECT_FALSE(summary_row("ladder", 1, Json::object(), 0.0, 0.5).bursts);
  EXPECT_FALSE(summary_row("ladder", 1, Json::object(), 0.0).bursts);
}

// A run that ended before its result line: the headline says where its figures come from,
// and a concurrency-1 ITL taken from bursts carries the mark.
TEST(Summary, HeadlineOfTheMeasuredPoints) {
  // This document has only columns, without the status and metrics that result_with adds, so the
  // headline must cope with both missing. The run's status comes as an argument of its own.
  const Json columns = {{"columns", {{"itl_p50_ms", 0.004}, {"c_slo_max", 1}}}};
  const auto lines = headline_lines("interactive", &columns, "interrupted", {true, true});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "The run ended before its result line: the figures below come from the points it "
            "measured.");
  // Headline latencies have two decimals, so 0.004 prints as 0.00 and still counts as a figure,
  // not as "-".
  EXPECT_EQ(lines[1],
            "Headline (objective interactive): median inter-token latency at concurrency 1: "
            "0.00 ms (events arrived in bursts: a proxy or the engine batches them; ITL "
            "describes the bursts, not the engine's token pace)");
  EXPECT_EQ(lines[2], "SLO (p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms): met up to concurrency 1 "
                      "(c_slo_max 1)");
}

TEST(Summary, SubMillisecondLatenciesKeepTheirDigits) {
  // Table cells below 1 ms get three decimals: 0.5 becomes 0.500 and 0.0412 becomes 0.041, which
  // one decimal would flatten to 0.0. The 2.93 keeps the usual single decimal and prints as 2.9.
  const SummaryRow fast = summary_row(
      "ladder", 1, Json{{"median_itl_ms", 0.0412}, {"p99_itl_ms", 2.93}, {"median_ttft_ms", 0.5}},
      0.0);
  const std::string table = format_table({&fast, 1});
  EXPECT_NE(table.find("0.500"), std::string::npos) << table;
  EXPECT_NE(table.find("0.041"), std::string::npos) << table;
  EXPECT_NE(table.find("2.9"), std::string::npos) << table;
}

// Wraps columns and metrics in a result event. The status stored here is separate from the one
// passed to headline_lines, so a test that changes the status gives it in both places.
Json result_with(Json columns, Json metrics, const char* status = "ok") {
  return Json{{"event", "result"},
              {"status", status},
              {"columns", std::move(columns)},
              {"metrics", std::move(metrics)}};
}

TEST(Summary, HeadlineNamesTheObjectivesFigure) {
  // One set of columns holds the figures for several objectives at once, so a headline that read
  // the wrong column would print a different number.
  const Json columns = {{"itl_p50_ms", 8.5},
                        {"e2e_p50_ms", 2210.0},
                        {"goodput_rps", 14.2},
                        {"goodput_concurrency", 32},
                        {"tokens_per_sec_multi", 5000.0},
                        {"avg_power_w", 400.0},
                        {"c_slo_max", 64}};
  const Json result = result_with(columns, Json::object());
  // `result` is a pointer because null is a case of its own: a run that has no result document.
  struct Case {
    std::optional<std::string_view> objective;
    const Json* result;
    std::string line;
  };
  // The power reading is present but null, so the division cannot be made and the headline has to
  // say why.
  Json no_power =
      result_with({{"tokens_per_sec_multi", 5000.0}, {"avg_power_w", nullptr}}, Json::object());
  // Efficiency is derived, not stored: 5000 tokens/s over 400 W is 12.5 tokens per joule, since a
  // watt is a joule per second. Without an objective the headline falls back to the throughput
  // figure under another label. A withheld goodput prints "-" with the reason.
  const Case cases[] = {
      {"interactive", &result,
       "Headline (objective interactive): median inter-token latency at concurrency 1: 8.50 ms"},
      {"single_shot", &result,
       "Headline (objective single_shot): median end-to-end latency at concurrency 1: 2210.00 "
       "ms"},
      {"serving", &result,
       "Headline (objective serving): goodput (requests per second meeting the SLO): 14.20 "
       "req/s, at concurrency 32"},
      {"throughput", &result,
       "Headline (objective throughput): output throughput at the fastest point: 5000.0 "
       "tokens/s"},
      {std::nullopt, &result,
       "Headline (the concurrencies asked for): output throughput at the fastest point: 5000.0 "
       "tokens/s"},
      {"efficiency", &result,
       "Headline (objective efficiency): output tokens per joule at the fastest point: 12.500 "
       "tokens/J"},
      {"efficiency", &no_power,
       "Headline (objective efficiency): output tokens per joule at the fastest point: - "
       "tokens/J (no power reading)"},
      {"serving", nullptr,
       "Headline (objective serving): goodput (requests per second meeting the SLO): - req/s "
       "(withheld: no point at concurrency 2 or more with at least 100 requests)"},
  };
  for (const Case& c : cases) {
    // Only the first line is compared; the verdict, warnings and status after it have tests of
    // their own.
    EXPECT_EQ(headline_lines(c.objective, c.result, "ok").front(), c.line);
  }
}

// The run's goodput follows one rule (the report's too): a figure with its concurrency, or the
// reason it is absent or 0, whatever the points' own good requests per second were.
TEST(Summary, GoodputSaysWhyItIsWithheld) {
  struct Case {
    Json columns;
    std::string line;
  };
  // The three states must stay apart: a figure with its concurrency; 0.0, where points were large
  // enough but none had 99 % of its requests within the SLO; and null, where no point qualified to
  // be judged.
  const Case cases[] = {
      {{{"goodput_rps", 9.62}, {"goodput_concurrency", 4}},
       "Goodput within the SLO: 9.62 req/s, at concurrency 4"},
      {{{"goodput_rps", 0.0}},
       "Goodput within the SLO: 0.00 req/s (no point at concurrency 2 or more with at least 100 "
       "requests had 99 % of them within the SLO)"},
      {{{"goodput_rps", nullptr}},
       "Goodput within the SLO: - req/s (withheld: no point at concurrency 2 or more with at "
       "least 100 requests)"},
  };
  for (const Case& c : cases) {
    const Json result = result_with(c.columns, Json::object());
    // With no objective the headline is about throughput, so goodput gets a line of its own. Under
    // "serving" the headline already carries it and that line is left out.
    const auto lines = headline_lines(std::nullopt, &result, "ok");
    // Searches the whole list, so the test does not depend on where the line stands.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
  }
}

TEST(Summary, VerdictCapacityWarningsAndStatus) {
  const Json met = result_with({{"c_slo_max", 64}, {"kv_capacity", 118.0}},
                               {{"env_quality", {{"warnings", {"clock not locked", "PCIe below gen 4"}}}}});
  // The first expected element comes from the same call, so the comparison really checks the other
  // four lines, their order and the total of five.
  EXPECT_EQ(headline_lines("serving", &met, "ok"),
            (std::vector<std::string>{
                headline_lines("serving", &met, "ok").front(),
                "SLO (p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms): met up to concurrency 64 "
                "(c_slo_max 64)",
                "KV cache capacity: 118.0 sequences at the model's maximum length",
                "Environment warnings: clock not locked; PCIe below gen 4", "Status: ok"}));

  // A c_slo_max of 0 is a verdict, "not met at any measured concurrency", unlike a missing column,
  // which reads "not judged". The null kv_capacity removes the capacity line altogether.
  const Json missed = result_with({{"c_slo_max", 0}, {"kv_capacity", nullptr}},
                                  {{"disqualified_reason", "ttft 12000 ms > cap"}}, "disqualified");
  const auto lines = headline_lines("throughput", &missed, "disqualified");
  ASSERT_EQ(lines.size(), 5u);  // no capacity line
  EXPECT_EQ(lines[1],
            "SLO (p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms): not met at any measured "
            "concurrency (c_slo_max 0)");
  // The columns hold no goodput_rps at all, and a missing column reads the same as a null one.
  EXPECT_EQ(lines[2],
            "Goodput within the SLO: - req/s (withheld: no point at concurrency 2 or more with "
            "at least 100 requests)");
  EXPECT_EQ(lines[3], "Environment warnings: none");
  // The reason in parentheses comes from disqualified_reason in the metrics.
  EXPECT_EQ(lines[4], "Status: disqualified (ttft 12000 ms > cap)");

  // For a dominated run the status line takes its explanation from metrics.pruned.bar_metric
  // instead of a disqualification reason.
  const Json pruned =
      result_with(Json::object(), {{"pruned", {{"bar_metric", "goodput_rps"}}}}, "dominated");
  EXPECT_EQ(headline_lines("serving", &pruned, "dominated").back(),
            "Status: dominated (bar goodput_rps out of reach)");

  // Without a result document nothing can be judged, yet the status line still appears because it
  // comes from the argument.
  const auto interrupted = headline_lines("serving", nullptr, "interrupted");
  EXPECT_EQ(interrupted[1], "SLO (p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms): not judged");
  EXPECT_EQ(interrupted.back(), "Status: interrupted");
}

// Rate points go to a table of their own, after the closed-loop points, with both views of
// time to first token; a point whose client fell behind says so.
TEST(Summary, RatePointsHaveTheirOwnTable) {
  Json rate = stats_at(100, {}, 900);
  // These fields, not the phase name, make a row a rate row: a "repeat" row built from such
  // statistics appears in the rate table as well.
  rate.update(Json{{"offered_rps", 40.0},
                   {"achieved_rps", 39.5},
                   {"waited", 0},
                   {"client_behind", true},
                   {"send_lag_ms", {{"p50", 0.2}, {"p99", 1.8}, {"max", 3.0}}},
                   {"ttft_from_schedule_ms", {{"p50", 41.5}, {"p99", 121.0}}},
                   {"e2e_from_schedule_ms", {{"p50", 2400.0}, {"p99", 2500.0}}}});
  const std::vector<SummaryRow> rows = {summary_row("ladder", 1, stats_at(15, {}, 300), 0.1),
                                        summary_row("rate", 8, rate, 0.1)};
  // Asserted because the rest of the test means nothing unless the second row was recognised as a
  // rate point.
  ASSERT_TRUE(rows[1].rate);
  EXPECT_FALSE(rows[0].rate);
  const std::string text = format_summary(rows, "rate", nullptr, "ok");
  const auto closed = text.find("conc");
  const auto rates = text.find("offered req/s");
  ASSERT_NE(closed, std::string::npos);
  ASSERT_NE(rates, std::string::npos);
  // find returns the first match, so this compares the heading of the points table with that of
  // the rate table and fixes their order.
  EXPECT_LT(closed, rates);
  EXPECT_NE(text.find("sched TTFT p99 ms"), std::string::npos);
  EXPECT_NE(text.find("40.00"), std::string::npos);
  EXPECT_NE(text.find("121.0"), std::string::npos);
  EXPECT_NE(text.find(kClientBehindText), std::string::npos);
  // There is no result document and the rate point carries no p99_tpot_ms, one of the two figures
  // in the SLO, so the headline shows "-" and not the offered 40 req/s.
  EXPECT_NE(text.find("Headline (objective rate): highest request rate meeting the SLO from the "
                      "schedule: - req/s"),
            std::string::npos);
  // Only the rate row reaches the rate table.
  EXPECT_EQ(format_rate_table(rows).find("ladder"), std::string::npos);
}

// A rate point is a row of the table like any other, its offered rate for its concurrency: its
// throughput, ITL and TPOT beside the schedule view of the rate table; a workload of the user's
// own adds the engine's prompt tokens per second.
TEST(Summary, RateRowCarriesThroughputItlAndTpot) {
  // The prompt figures added here bring two more columns, "prompt tok/s" and "prompt+out tok/s",
  // between the output throughput and the TTFT.
  Json rate = stats_at(100, {}, 662.4);
  rate.update(Json{{"offered_rps", 30.0},
                   {"achieved_rps", 29.5},
                   {"waited", 296},
                   {"p99_tpot_ms", 21.25},
                   {"prompt_throughput", 7680.0},
                   {"prompt_output_throughput", 8342.4},
                   {"send_lag_ms", {{"p50", 5600.0}, {"p99", 9800.0}, {"max", 9900.0}}},
                   {"ttft_from_schedule_ms", {{"p50", 5640.0}, {"p99", 9900.0}}}});
  const std::vector<SummaryRow> rows = {summary_row("rate", 4, rate, 0.1)};
  const std::string text = format_summary(rows, "rate", nullptr, "ok");
  // Splits a line at runs of spaces so that cells can be compared without their padding. The space
  // added at the end flushes the last word, and the clear() is needed because a moved-from string
  // has an unspecified value.
  const auto words = [](std::string_view line) {
    std::vector<std::string> out;
    std::string word;
    for (char ch : std::string(line) + " ") {
      if (ch != ' ') {
        word += ch;
      } else if (!word.empty()) {
        out.push_back(std::move(word));
        word.clear();
      }
    }
    return out;
  };
  // Returns a view into `text` up to the next newline, so `text` must outlive it. On a last line
  // without a newline, substr clips the length at the end.
  const auto line_at = [&text](std::size_t at) {
    return std::string_view(text).substr(at, text.find('\n', at) - at);
  };
  ASSERT_TRUE(text.starts_with("phase  conc/rate   ok  failed  req/s  out tok/s  prompt tok/s  "
                               "prompt+out tok/s  TTFT p50 ms"))
      << text;
  EXPECT_NE(line_at(0).find("ITL p99 ms  TPOT p99 ms  E2E p50 ms"), std::string::npos) << text;
  // The leading newline in the pattern ties the match to the start of a line, and the + 1 steps
  // over it. If nothing matched, npos + 1 would wrap to 0 and the header would fail the comparison
  // below.
  const std::size_t row = text.find("\nrate ") + 1;
  // The offered rate fills the concurrency cell as "30.00/s". The failed cell is "-" because `{}`
  // made the failure counts null. 21.25 prints as 21.2 because the value is an exact tie and
  // rounds to the even digit.
  EXPECT_EQ(words(line_at(row)),
            (std::vector<std::string>{"rate", "30.00/s", "100", "-", "2.50", "662.4", "7680.0",
                                      "8342.4", "41.3", "120.0", "9.0", "31.5", "21.2", "2400.0",
                                      "2.25"}))
      << text;
  // The schedule view follows, in the rate table.
  const std::size_t rates = text.find("offered req/s");
  ASSERT_NE(rates, std::string::npos);
  EXPECT_GT(rates, row);
  // The search starts at the rate table, so a 5600.0 in the points table would not satisfy it.
  EXPECT_NE(text.find("5600.0", rates), std::string::npos) << text;
}

// A rate point's statistics: met or missed the SLO from the schedule, with `n` requests.
Json rate_stats(double offered, bool met, std::uint32_t n = 300) {
  Json s = stats_at(n, Json::object(), 900);
  // The p99 TPOT is fixed at 20 ms, under the 50 ms limit, so `met` works through the TTFT alone:
  // 900 or 4000 ms against 1000. The spread is the offered rate over the square root of n - 1: 3.0
  // req/s with 100 requests gives about 0.30. `n` must exceed 1, or the division is by zero.
  s.update(Json{{"offered_rps", offered},
                {"scheduled_rps", offered * 1.08},
                {"achieved_rps", offered * 1.07},
                {"schedule_spread_rps", offered / std::sqrt(n - 1.0)},
                {"waited", 3},
                {"client_behind", false},
                {"p99_tpot_ms", 20.0},
                {"send_lag_ms", {{"p50", 0.1}, {"p99", 0.4}, {"max", 0.9}}},
                {"ttft_from_schedule_ms", {{"p50", 50.0}, {"p99", met ? 900.0 : 4000.0}}}});
  return s;
}

// On a rate run the headline and the verdict read the rate points, never the closed-loop
// verdict of a sweep's two bounding points, and never claim an edge the rates did not bracket.
TEST(Summary, RateRunVerdictReadsTheRatePoints) {
  // c_slo_max is a decoy: its closed-loop verdict must not appear in a rate run's text.
  // rate_slo_max stays at 6.0 in each case, even where the rows contradict it.
  const Json result = result_with({{"c_slo_max", 4}, {"rate_slo_max", 6.0}}, Json::object());
  struct Case {
    const char* label;
    std::vector<std::pair<double, bool>> rates;  // offered, met
    std::string primary, verdict;
  };
  // The edge counts as found only when a met rate has a missed one above it, as with 6 and 8. All
  // rates met gives "at least", and all missed gives "none". The last text does not mention
  // rate_slo_max 6.00, which shows that the rows take precedence over the column.
  const Case cases[] = {
      {"bracketed", {{2, true}, {6, true}, {8, false}},
       "highest request rate meeting the SLO from the schedule: 6.00 req/s",
       "met up to 6.00 req/s, missed at 8.00 req/s: the edge lies between them (rate_slo_max "
       "6.00)"},
      {"every rate met", {{2, true}, {6, true}},
       "highest request rate meeting the SLO from the schedule: at least 6.00 req/s, the "
       "highest rate tried (the edge lies above the range)",
       "met at every rate tried, up to 6.00 req/s: try higher rates (and a higher maxInFlight, "
       "when one is set) "
       "(rate_slo_max 6.00)"},
      {"every rate missed", {{2, false}, {6, false}},
       "highest request rate meeting the SLO from the schedule: none: the edge lies below the "
       "lowest rate tried, 2.00 req/s",
       "missed at every rate tried, down to 2.00 req/s: the edge lies below the lowest rate "
       "tried"},
  };
  for (const Case& c : cases) {
    // These two closed-loop points stand for the bounds of a sweep and would lead to a
    // "concurrency 4" verdict if they were read.
    std::vector<SummaryRow> rows = {summary_row("ladder", 1, stats_at(15, {}, 300), 0.1),
                                    summary_row("ladder", 4, stats_at(60, {}, 900), 0.1)};
    for (const auto& [rate, met] : c.rates) {
      rows.push_back(summary_row("rate", 4, rate_stats(rate, met), 0.1));
    }
    // A repeat that missed at the top rate does not move the verdict.
    rows.push_back(summary_row("repeat", 4, rate_stats(c.rates.back().first, false), 0.1));
    // The rows come last, after `{}` for the defaulted argument before them. They are what lets
    // the verdict name the missed rate, 8.00 in the first case, which no column holds.
    const auto lines = headline_lines("rate", &result, "ok", {}, rows);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Headline (objective rate): " + c.primary) << c.label;
    EXPECT_EQ(lines[1],
              "SLO from the schedule (p99 TTFT from the scheduled instant <= 1000 ms and p99 "
              "TPOT <= 50 ms): " + c.verdict)
        << c.label;
    const std::string text = format_summary(rows, "rate", &result, "ok");
    // Checks the joined report too, where the closed-loop verdict could slip in beside the right
    // one.
    EXPECT_EQ(text.find("concurrency 4"), std::string::npos) << c.label;
    EXPECT_EQ(text.find("not judged"), std::string::npos) << c.label;
  }
  // Without the rows, the result's column alone.
  EXPECT_EQ(headline_lines("rate", &result, "ok")[1],
            "SLO from the schedule (p99 TTFT from the scheduled instant <= 1000 ms and p99 TPOT "
            "<= 50 ms): met up to 6.00 req/s (rate_slo_max 6.00)");
}

// A rate point whose requests waited in the client says how many, below which bound and how
// long; a point whose prompts, meant to be distinct, came from the engine's prefix cache says so.
TEST(Summary, RowsSayWaitsInTheClientAndCacheHits) {
  // A long wait: 5600 and 9120 ms are printed in seconds, as 5.6 s and 9.1 s. The p99 is given but
  // not shown.
  Json held = rate_stats(30, false);
  held["waited"] = 296;
  held["queue_wait_ms"] = {{"p50", 5600.0}, {"p99", 8800.0}, {"max", 9120.0}};
  // A short wait of a single request: the note uses the singular and stays in milliseconds, with
  // 3.24 shown as 3.2.
  Json brief = rate_stats(5, true);
  brief["waited"] = 1;
  brief["queue_wait_ms"] = {{"p50", 0.0}, {"p99", 3.2}, {"max", 3.24}};
  // Nothing waited here, so the row gets no note although it has a bound of 10000; the last check
  // on this table looks for that number.
  Json free_run = rate_stats(10, true);
  free_run["waited"] = 0;
  const std::vector<SummaryRow> rates = {summary_row("rate", 4, held, 0.0),
                                         summary_row("rate", 4, brief, 0.0),
                                         summary_row("rate", 10000, free_run, 0.0)};
  const std::string table = format_rate_table(rates);
  EXPECT_NE(table.find("296 requests waited in the client for a slot (at most 4 in flight): p50 "
                       "5.6 s, max 9.1 s"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("1 request waited in the client for a slot (at most 4 in flight): p50 "
                       "0.0 ms, max 3.2 ms"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("at most 10000"), std::string::npos) << table;

  // Two points that differ only in their hit rate: 0.62 earns the note, 0.04 is too small to
  // mention.
  Json cached = stats_at(90, Json::object(), 900);
  cached["prefix_cache_hit_rate"] = 0.62;
  Json fresh = cached;
  fresh["prefix_cache_hit_rate"] = 0.04;
  const std::vector<SummaryRow> rows = {summary_row("ladder", 1, cached, 0.0),
                                        summary_row("ladder", 2, fresh, 0.0)};
  const std::string points = format_table(rows);
  const std::string mark =
      "62 % of prompt tokens from the engine's prefix cache: TTFT includes cache hits";
  EXPECT_NE(points.find(mark), std::string::npos) << points;
  // The text "4 % of prompt tokens" does not occur inside the 62 % note, so a match could only
  // come from the second row.
  EXPECT_EQ(points.find("4 % of prompt tokens"), std::string::npos) << points;
}

// The rate table shows the drawn schedule's own rate between offered and achieved, marks a
// point whose schedule's spread is wider than the step to the next rate, and says what the
// machine was doing when the client fell behind.
TEST(Summary, RateTableShowsScheduleSpreadAndHost) {
  Json behind = rate_stats(40, true);
  behind["client_behind"] = true;
  behind["waited"] = 0;
  behind["host"] = {{"load_1m", 0.3}, {"processors", 4}, {"process_cpu", 0.97}};
  // The order matters, because a row's step is measured to the next rate. The last row repeats
  // 3.0, so comparing it with another 3.0 row must not count as a step of zero.
  const std::vector<SummaryRow> rows = {
      summary_row("rate", 8, rate_stats(3.0, true, 100), 0.0),   // spread 0.30 > step 0.25
      summary_row("rate", 8, rate_stats(3.25, true, 2000), 0.0),  // spread 0.07 < 0.25
      summary_row("rate", 8, behind, 0.0),
      summary_row("repeat", 8, rate_stats(3.0, true, 100), 0.0)};  // same rate: no step
  const std::string table = format_rate_table(rows);
  const auto line = [&table](std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) at = table.find('\n', at) + 1;
    return table.substr(at, table.find('\n', at) - at);
  };
  EXPECT_TRUE(line(0).starts_with("phase   offered req/s  scheduled req/s  achieved req/s  waited"))
      << table;
  // The helper's factors give the scheduled and achieved cells: 3.0 * 1.08 = 3.24 and 3.0 * 1.07 =
  // 3.21. The 3 after them is the waited count.
  EXPECT_TRUE(line(2).starts_with("rate             3.00             3.24            3.21       3"))
      << table;
  const std::string step =
      "too few requests for the step between rates: the schedule's own spread (\u00b10.30 "
      "req/s) is larger than the step to the next rate (0.25 req/s)";
  EXPECT_TRUE(line(2).ends_with(step)) << table;
  EXPECT_EQ(line(3).find("too few"), std::string::npos) << table;
  // The host figures lead to the conclusion: a load of 0.30 on 4 processors is an idle machine,
  // while the client used 0.97 of one processor, so the delay is put down to the client.
  EXPECT_TRUE(line(4).ends_with(std::string(kClientBehindText) +
                                ": the machine was not busy (load average 0.30 on 4 "
                                "processors, the client used 0.97 of a processor): the client "
                                "itself was slow"))
      << table;
  EXPECT_EQ(line(5).find("too few"), std::string::npos) << table;
}

TEST(Summary, NamesAWorkloadOfTheUsersOwn) {
  Json own = result_with(Json::object(), Json::object());
  // The part before the first colon decides: "sharegpt" gets a workload line, while "bench-v2",
  // tried below, gets none.
  own["bench_version"] = "sharegpt:balanced@90fda932b3f3fa06";
  const auto lines = headline_lines("throughput", &own, "ok");
  ASSERT_GE(lines.size(), 2u);
  // The workload line stands just before the status, so it is second from the end however many
  // optional lines come earlier.
  EXPECT_EQ(lines[lines.size() - 2], "Workload: sharegpt:balanced@90fda932b3f3fa06");
  own["bench_version"] = "bench-v2:balanced@0123456789abcdef";
  for (const std::string& line : headline_lines("throughput", &own, "ok")) {
    EXPECT_FALSE(line.starts_with("Workload")) << line;
  }
}

TEST(Summary, WorkloadTableShowsLengthErrorsAndTurns) {
  // A point with chat turns. Each turn gets a cell with its TTFT and its mean prompt length
  // rounded to whole tokens: 10.69 with 293.4 becomes "10.7 (293)", and 0.52 with 660.6 becomes
  // "0.520 (661)".
  Json chats = stats_at(75, {}, 900);
  chats["input_tokens"] = {{"asked_mean", 298.28},   {"counted_mean", 300.0},
                           {"error_pct_mean", 0.58}, {"error_pct_max", 3.1},
                           {"requests", 19}};
  chats["turns"] = Json::array({{{"turn", 1}, {"ttft_p50_ms", 10.69}, {"prompt_tokens_mean", 293.4}},
                                {{"turn", 2}, {"ttft_p50_ms", 0.52}, {"prompt_tokens_mean", 660.6}}});
  // Has length figures but no turns, so it earns a row whose turn cells stay "-".
  Json lengths = stats_at(300, {}, 900);
  lengths["input_tokens"] = {{"asked_mean", 1400.0}, {"counted_mean", 1400.0},
                             {"error_pct_mean", 0.0}, {"error_pct_max", 0.0}};
  const std::vector<SummaryRow> rows = {summary_row("ladder", 1, stats_at(15, {}, 300), 0.1),
                                        summary_row("ladder", 4, chats, 0.1),
                                        summary_row("ladder", 8, lengths, 0.1)};
  EXPECT_FALSE(rows[0].workload);
  // The optional must hold a value before the next line dereferences it.
  ASSERT_TRUE(rows[1].workload);
  EXPECT_EQ(rows[1].workload->turns.size(), 2u);
  const std::string table = format_workload_table(rows);
  EXPECT_NE(table.find("turn 2 TTFT p50 ms (tok)"), std::string::npos) << table;
  EXPECT_NE(table.find("10.7 (293)"), std::string::npos) << table;
  EXPECT_NE(table.find("0.520 (661)"), std::string::npos) << table;
  EXPECT_NE(table.find("3.10"), std::string::npos) << table;
  // A point without chats shows no turn figures; a point without workload figures no row.
  const auto row8 = table.find("ladder     8");
  ASSERT_NE(row8, std::string::npos) << table;
  EXPECT_NE(table.find("-", row8), std::string::npos);
  // Four newlines are the heading, the dashes and two rows, so the first point, without workload
  // figures, has no row.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4);
  const std::string text = format_summary(rows, "throughput", nullptr, "ok");
  EXPECT_NE(text.find(table), std::string::npos);
  // The bench-v2 corpus has no such figures and no such table.
  EXPECT_EQ(format_summary(std::span(rows).first(1), "throughput", nullptr, "ok").find("prompt tok"),
            std::string::npos);
}

// A reasoning model that spent every token thinking: the first-answer columns say so.
TEST(Summary, AnswerTableSaysWhenNoReplyReachedAnAnswer) {
  // Null first-answer times together with a reasoning token count mean that the model thought but
  // never answered. That is a finding, so the cells spell it out and do not use "-".
  Json thinking = stats_at(20, {}, 300);
  thinking.update(Json{{"median_ttfa_ms", nullptr}, {"p99_ttfa_ms", nullptr},
                       {"mean_reasoning_tokens", 128.0}});
  Json answered = stats_at(20, {}, 300);
  answered.update(Json{{"median_ttfa_ms", 250.0}, {"p99_ttfa_ms", 900.0},
                       {"mean_reasoning_tokens", 64.0}});
  const std::vector<SummaryRow> rows = {summary_row("ladder", 1, thinking, 0.1),
                                        summary_row("ladder", 2, answered, 0.1)};
  const std::string table = format_answer_table(rows);
  // The trailing space ends the number, so the pattern cannot match a concurrency such as 16.
  const auto row = table.find("ladder     1 ");
  ASSERT_NE(row, std::string::npos) << table;
  const std::string first = table.substr(row, table.find('\n', row) - row);
  // The message appears twice because both the median and the p99 column are affected.
  EXPECT_NE(first.find("no answer after thinking  no answer after thinking"), std::string::npos)
      << table;
  EXPECT_TRUE(first.ends_with("128.0")) << table;
  EXPECT_NE(table.find("250.0"), std::string::npos) << table;
  // Neither row may fall back to the plain marker for an absent figure.
  EXPECT_EQ(table.find(" - "), std::string::npos) << table;
}

TEST(Summary, WholeSummaryWithoutPoints) {
  // Pins the whole text of an empty run. Without a result document there is no goodput line, and
  // "No point was measured." replaces the tables.
  EXPECT_EQ(format_summary({}, "throughput", nullptr, "failed"),
            "No point was measured.\n\n"
            "Headline (objective throughput): output throughput at the fastest point: - "
            "tokens/s\n"
            "SLO (p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms): not judged\n"
            "Environment warnings: none\n"
            "Status: failed\n");
}

// Beside the usual p99, the one that counts failures: only for points that lost requests.
TEST(Summary, FailureCountedTailsOfPointsThatLostRequests) {
  SummaryRow lossy;
  lossy.phase = "ladder";
  lossy.concurrency = 16;
  lossy.ok = 95;
  lossy.failed = 5;
  lossy.values[Figure::TtftP99] = 120.0;
  lossy.values[Figure::E2eP99] = 900.0;
  // An absent tail with its flag set means that the p99 itself falls on a failure. With 5 of 100
  // requests lost, the slowest 5 % are failures and the 99th percentile lies among them.
  lossy.failure_tails = FailureTails{std::nullopt, std::nullopt, true, true};
  SummaryRow one_lost = lossy;
  one_lost.concurrency = 4;
  one_lost.ok = 199;
  one_lost.failed = 1;
  // One loss in 200 is 0.5 %, less than the 1 % above the p99, so the percentile is still a real
  // latency, only higher than the usual one.
  one_lost.failure_tails = FailureTails{130.5, 950.25, false, false};
  // Copied from the lossy row, failure tails included, so only its failed count of 0 keeps it out
  // of the text.
  SummaryRow clean = lossy;
  clean.concurrency = 1;
  clean.failed = 0;
  SummaryRow unknown = lossy;  // read back from saved lines: no requests at hand
  unknown.failure_tails.reset();
  const SummaryRow rows[] = {clean, one_lost, lossy, unknown};
  // The total is ok plus failed: 199 + 1 = 200 and 95 + 5 = 100. The exact tie 950.25 rounds to
  // the even digit, 950.2. Neither the row without failures nor the one without tails leaves a
  // line.
  EXPECT_EQ(format_failure_tails(rows),
            "p99 with each failed request counted as slower than any success:\n"
            "  ladder at concurrency 4: 1 of 200 failed; TTFT p99 130.5 ms (usual 120.0 ms), "
            "E2E p99 950.2 ms (usual 900.0 ms)\n"
            "  ladder at concurrency 16: 5 of 100 failed; TTFT p99 a failure (usual 120.0 ms), "
            "E2E p99 a failure (usual 900.0 ms)\n");
  // With only the clean row the result is empty, heading included.
  EXPECT_EQ(format_failure_tails(std::span(rows, 1)), "");
  // The summary carries them after its tables, and not at all without a failure.
  EXPECT_NE(format_summary(rows, "throughput", nullptr, "ok").find("1 of 200 failed"),
            std::string::npos);
  EXPECT_EQ(format_summary(std::span(rows, 1), "throughput", nullptr, "ok").find("p99 with each"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin::terminal
