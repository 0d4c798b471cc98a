/*
 * Each test hands read_run a run's texts from memory and checks the RunRecord it returns, so no
 * files are read. The helpers build those texts: point_line makes one finished point, while
 * ladder_entry makes a piece that result_line wraps into the closing line. The tests then vary
 * which sources are present (point lines, result line, saved requests, meta text) to pin down
 * which one supplies a value and which wins when two disagree. The last tests skip the reader and
 * fill records by hand to check naming and the SLO verdict.
 */
#include "report/run_data.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavrin::report::read_run;
using tavrin::report::FigureSource;
using tavrin::figures::Figure;
using tavrin::report::PointRecord;
using tavrin::report::RunRecord;
using tavrin::report::RunTexts;
namespace jsonval = tavrin::jsonval;

// `completed` goes through std::to_string, so 97.0 is written as 97.000000 and the reader must
// take a count in decimal form. The failure counts are fixed at 2 + 1 whatever `n` and `completed`
// say. `extra` lands inside the summary object, so a caller must start it with a comma. The line
// ends with its own newline, which lets calls be joined with +.
std::string point_line(const std::string& phase, int c, int n, double completed, double tps,
                       const std::string& extra = "") {
  return R"({"concurrency":)" + std::to_string(c) + R"(,"event":"point","num_prompts":)" +
         std::to_string(n) + R"(,"phase":")" + phase + R"(","summary":{"avg_power_w":null,)" +
         R"("bisection":false,"completed":)" + std::to_string(completed) +
         R"(,"failure_counts":{"http_error":2,"decode_timeout":1},"http_status_counts":{},)" +
         R"("median_ttft_ms":40.5,"output_throughput":)" + std::to_string(tps) +
         R"(,"p99_tpot_ms":7.25,"request_goodput":3.5)" + extra + "}}\n";
}

// One metrics-blob ladder entry with full statistics.
std::string ladder_entry(int c, int n, double p99_ttft) {
  // There is no newline or trailing comma, because entries are joined with "," inside the result
  // line's array. Only the concurrency, the planned requests and the p99 TTFT vary; the p99 TTFT
  // is what tells a test which entry reached a point.
  return R"({"concurrency":)" + std::to_string(c) + R"(,"num_prompts":)" + std::to_string(n) +
         R"(,"power":{"avg_w":250.5,"max_w":260.0},"result":{"duration_s":12.5,)" +
         R"("median_itl_ms":6.5,"median_ttft_ms":41.0,"p99_itl_ms":9.0,"p99_ttft_ms":)" +
         std::to_string(p99_ttft) + R"(,"p99_tpot_ms":7.5,"median_e2el_ms":900.0}})";
}

// `ladder` is the text between the array's brackets: entries joined by commas, or an empty string
// for an empty ladder. The 1200.5 in the columns differs from every rate the point lines here use,
// so a test can tell which source a column came from.
std::string result_line(const std::string& ladder) {
  return R"({"bench_version":"bench-v2:balanced","columns":{"tokens_per_sec_multi":1200.5},)"
         R"("event":"result","metrics":{"env_quality":{"warnings":["thermal_throttle"]},"ladder":[)" +
         ladder +
         R"(],"objective":"serving","profile":"balanced","truncated":"plateau"},"status":"ok"})"
         "\n";
}

TEST(RunData, PointLinesAloneGiveTheirDigest) {
  auto run = read_run(R"({"event":"phase","phase":"ladder"})"
                      "\n" +
                          point_line("ladder", 4, 100, 97.0, 812.5),
                      std::nullopt, "runs/x/run.jsonl");
  // The streamed message is evaluated only when the assertion fails, so error() is asked for only
  // when there is an error. The assertion also ends the test before `run` is dereferenced without
  // a value.
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_EQ(run->points.size(), 1u);
  const auto& p = run->points[0];
  // The index counts points, not lines: the phase line ahead of this one does not take number 0.
  EXPECT_EQ(p.index, 0u);
  EXPECT_EQ(p.phase, "ladder");
  EXPECT_EQ(p.concurrency, 4u);
  EXPECT_EQ(p.num_prompts, 100u);
  EXPECT_EQ(p.completed, 97.0);
  // Both ways of counting agree here: 2 + 1 in the failure counts, and 100 planned less 97
  // completed.
  EXPECT_EQ(p.failed, 3u);
  EXPECT_EQ(p.values[Figure::OutputTps], 812.5);
  EXPECT_EQ(p.values[Figure::GoodputRps], 3.5);
  EXPECT_EQ(p.values[Figure::TtftP50], 40.5);
  EXPECT_EQ(p.values[Figure::TpotP99], 7.25);
  EXPECT_FALSE(p.values[Figure::AvgPower]);  // null on the line
  EXPECT_FALSE(p.values[Figure::ItlP50]);   // only the result line has it
  EXPECT_FALSE(run->status);
  // No result line: the columns are those of the points, as far as the digest goes.
  EXPECT_EQ(run->figures_from, FigureSource::PointLines);
  EXPECT_EQ(jsonval::num(run->columns, "tokens_per_sec_multi"), 812.5);
  EXPECT_TRUE(run->columns["goodput_rps"].is_null());  // the digest cannot judge goodput
  EXPECT_TRUE(run->columns["itl_p50_ms"].is_null());
  EXPECT_EQ(run->label(), "x");
}

// A run stopped before its result line, with its requests saved: every latency of its points,
// the headline columns and the burst share come from the requests.
TEST(RunData, SavedRequestsGiveWhatTheResultLineWouldHave) {
  // `itl` is pasted in as JSON text, so it must be a complete array. Four output tokens leave
  // three gaps between them, and three gaps of 10 ms make up the 30 ms added to the TTFT for the
  // end-to-end time.
  auto request = [](int point, double ttft, const std::string& itl, int reads) {
    return R"({"concurrency":1,"content_reads":)" + std::to_string(reads) +
           R"(,"e2el_ms":)" + std::to_string(ttft + 30) +
           R"(,"failure_reason":null,"http_status":null,"itl_ms":)" + itl +
           R"(,"output_tokens":4,"phase":"ladder","point":)" + std::to_string(point) +
           R"(,"request":0,"ttft_ms":)" + std::to_string(ttft) + "}\n";
  };
  // The last two pieces are a record with an unknown failure reason and a line cut off in the
  // middle. Neither may fail the read or shift the figures of point 0, which are worked out from
  // its two good requests.
  const std::string requests =
      request(0, 20, "[10.0,10.0,10.0]", 4) + request(0, 40, "[10.0,10.0,10.0]", 4) +
      request(1, 50, "[0.001,29.0,0.001]", 2) + R"({"point":0,"failure_reason":"nonsense"})"
      "\n{\"cut short";
  const std::string lines =
      point_line("ladder", 1, 2, 2, 800) + point_line("ladder", 4, 1, 1, 900);
  auto run = read_run(RunTexts{lines, std::nullopt, requests}, "r/run.jsonl");
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->figures_from, FigureSource::SavedRequests);
  const PointRecord& c1 = run->points[0];
  EXPECT_EQ(c1.figures_from, FigureSource::SavedRequests);
  EXPECT_EQ(c1.values[Figure::ItlP50], 10.0);
  // Interpolated between the two TTFTs, 20 and 40: 20 + 0.99 * (40 - 20) = 39.8. The median below
  // is 30 by the same rule.
  EXPECT_EQ(c1.values[Figure::TtftP99], 39.8);
  EXPECT_EQ(c1.burst_share, 0.0);
  EXPECT_FALSE(c1.bursts());
  EXPECT_EQ(c1.values[Figure::OutputTps], 800.0);  // the point line's rate stays
  EXPECT_TRUE(run->points[1].bursts());  // two of its three gaps within a read
  EXPECT_EQ(jsonval::num(run->columns, "ttft_p50_ms"), 30.0);
  EXPECT_EQ(jsonval::num(run->columns, "itl_p50_ms"), 10.0);
  // The columns draw on different points: the latencies above are those of concurrency 1, while
  // this rate is the 900 of the point at concurrency 4.
  EXPECT_EQ(jsonval::num(run->columns, "tokens_per_sec_multi"), 900.0);
  // The result is a pointer into run->points, not a copy, so it is valid only as long as that
  // vector is left alone.
  EXPECT_EQ(run->first_c1(), &run->points[0]);
}

// The blob's ladder skips repeats and points that completed nothing; each entry goes to the
// next point line with the same concurrency and planned requests.
TEST(RunData, ResultLineFillsTheFullStatisticsOfTheMatchingPoints) {
  const std::string lines =
      point_line("ladder", 1, 15, 15, 90) +         // 0: entry 1
      point_line("ladder", 64, 1000, 0, 0) +        // 1: failed, not listed
      point_line("ladder", 32, 1000, 990, 900) +    // 2: entry 2
      point_line("bisection", 48, 500, 500, 950) +  // 3: entry 3
      point_line("repeat", 48, 500, 500, 940) +     // 4: repeats stay
      result_line(ladder_entry(1, 15, 50) + "," + ladder_entry(32, 1000, 800) + "," +
                  ladder_entry(48, 500, 990));
  auto run = read_run(lines, std::nullopt, "r.jsonl");
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_EQ(run->points.size(), 5u);
  // -1 marks a point that no entry may fill; the other numbers are the p99 TTFT of the entry
  // expected there.
  const double expected_p99[] = {50, -1, 800, 990, -1};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& p = run->points[i];
    if (expected_p99[i] < 0) {
      EXPECT_FALSE(p.values[Figure::TtftP99]) << i;
      EXPECT_FALSE(p.values[Figure::ItlP50]) << i;
    } else {
      EXPECT_EQ(p.values[Figure::TtftP99], expected_p99[i]) << i;
      EXPECT_EQ(p.values[Figure::ItlP50], 6.5) << i;
      EXPECT_EQ(p.values[Figure::ItlP99], 9.0) << i;
      EXPECT_EQ(p.values[Figure::MaxPower], 260.0) << i;
      EXPECT_EQ(p.duration_s, 12.5) << i;
    }
  }
  EXPECT_EQ(run->status, "ok");
  EXPECT_EQ(run->profile, "balanced");
  EXPECT_EQ(run->objective, "serving");
  EXPECT_EQ(run->stop_reason, "plateau");
  EXPECT_EQ(run->env_warnings, std::vector<std::string>{"thermal_throttle"});
  // The result line's own column is kept and not worked out again from the points, whose rates
  // here are 90 to 950.
  EXPECT_EQ(tavrin::jsonval::num(run->columns, "tokens_per_sec_multi"), 1200.5);
}

TEST(RunData, AnEntryWithoutAMatchingLineFillsNothing) {
  const std::string lines = point_line("ladder", 1, 15, 15, 90) +
                            result_line(ladder_entry(1, 16, 50));  // planned requests differ
  auto run = read_run(lines, std::nullopt, "r.jsonl");
  ASSERT_TRUE(run);
  // The run is still accepted: an entry that fits no point is dropped without an error, and the
  // point keeps only what its own line gave.
  EXPECT_FALSE(run->points[0].values[Figure::TtftP99]);
}

TEST(RunData, MetaFileNamesTheRunAndCarriesTheClientLoad) {
  const std::string lines = point_line("ladder", 1, 15, 15, 90) +
                            point_line("ladder", 8, 100, 100, 500) +
                            point_line("ladder", 4, 100, 100, 400) + result_line("");
  // The values are chosen to clash with the lines: another profile, a null objective and another
  // status. The client load is tied to a point by its "point" number, and the point at index 2 has
  // no entry.
  const std::string meta =
      R"({"bench_binary_version":"0.1.0","model":"llama-8b","objective":null,)"
      R"("points":[{"client_busy":0.8,"concurrency":1,"phase":"ladder","point":0},)"
      R"({"client_busy":0.81,"concurrency":8,"phase":"ladder","point":1},)"
      R"({"client_busy":0.99,"concurrency":9,"phase":"ladder","point":7}],)"
      R"("profile":"decode_heavy","started_at":"2026-07-11T09:05:00Z","status":"interrupted"})";
  auto run = read_run(lines, meta, "runs/b/run.jsonl");
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->model, "llama-8b");
  EXPECT_EQ(run->profile, "decode_heavy");         // the meta file wins
  EXPECT_EQ(run->objective, "serving");            // a null there leaves the lines' value
  EXPECT_EQ(run->status, "ok");                    // the result line wins over the meta status
  EXPECT_FALSE(run->points[0].near_saturation());  // 0.8 is not above the threshold
  EXPECT_TRUE(run->points[1].near_saturation());
  EXPECT_FALSE(run->points[2].client_busy);  // index 7 does not exist: ignored
  // The start time is shown to the minute, and the parts are joined by middle dots.
  EXPECT_EQ(run->label(),
            "llama-8b \u00b7 decode_heavy \u00b7 serving \u00b7 2026-07-11 09:05 UTC");

  // The same meta text without a result line: now nothing outranks its status.
  auto unfinished = read_run(point_line("ladder", 1, 15, 15, 90), meta, "x.jsonl");
  ASSERT_TRUE(unfinished);
  EXPECT_EQ(unfinished->status, "interrupted");
}

TEST(RunData, LinesTheWriterMayLeaveAndLinesThatAreNotOutput) {
  struct Case {
    std::string text;
    std::optional<std::string> meta;
    std::string error;  // empty: accepted
    std::size_t points;
  };
  const std::string point = point_line("ladder", 1, 15, 15, 90);
  // Blank lines and unknown events are passed over, and an empty text is a run with no points.
  // Unparsable text is forgiven only at the very end, where a stopped writer leaves it; the same
  // fragment with a line after it is an error. "[1,2]" is also last but is whole JSON of the wrong
  // kind, so it is refused. Line numbers in errors start at 1.
  const Case cases[] = {
      {"", std::nullopt, "", 0},
      {"\n  \n" + point + "\r\n", std::nullopt, "", 1},
      {point + R"({"concurrency":2,"event":"po)", std::nullopt, "", 1},  // cut short by a stop
      {point + R"({"event":"future_kind"})"
               "\n",
       std::nullopt, "", 1},
      {point + "{\"concurrency\":2,\"event\":\"po\n" + point, std::nullopt,
       "usage error: x.jsonl: line 2 is not a benchmark output line (a JSON object with an "
       "\"event\")",
       0},
      {R"({"baseUrl": "http://127.0.0.1:1", "model": "m"})"
       "\n",
       std::nullopt,
       "usage error: x.jsonl: line 1 is not a benchmark output line (a JSON object with an "
       "\"event\")",
       0},
      {"[1,2]", std::nullopt,
       "usage error: x.jsonl: line 1 is not a benchmark output line (a JSON object with an "
       "\"event\")",
       0},
      {point, "[]", "usage error: x.jsonl: the run-meta.json beside it is not a JSON object", 0},
      {point,
       "{\"model\":", "usage error: x.jsonl: the run-meta.json beside it is not a JSON object", 0},
  };
  for (const auto& c : cases) {
    auto run = read_run(c.text, c.meta, "x.jsonl");
    if (c.error.empty()) {
      ASSERT_TRUE(run) << c.text << ": " << run.error().display();
      EXPECT_EQ(run->points.size(), c.points) << c.text;
    } else {
      ASSERT_FALSE(run) << c.text;
      EXPECT_EQ(run.error().display(), c.error);
    }
  }
}

TEST(RunData, TheFileNameStandsInForAnUnknownModel) {
  struct Case {
    std::string source;
    std::string name;
  };
  // The folder's name is used only when the file is called run.jsonl and the folder has a name of
  // its own. "./run.jsonl" and a bare "run.jsonl" have none, so the file name stays, as it does
  // for any other file name.
  const Case cases[] = {
      {"runs/fp8-tp2/run.jsonl", "fp8-tp2"},
      {"../x/run.jsonl", "x"},
      {"run.jsonl", "run.jsonl"},
      {"./run.jsonl", "run.jsonl"},
      {"out/bf16.jsonl", "bf16.jsonl"},
  };
  for (const auto& c : cases) {
    RunRecord run;
    run.source = c.source;
    EXPECT_EQ(run.file_name(), c.name) << c.source;
    EXPECT_EQ(run.label(), c.name) << c.source;
  }
}

}  // namespace

namespace {

// The report's verdict is the run's: a point that lost more than 1 % of its requests misses the
// SLO however fast its completed ones were.
TEST(RunData, APointThatLostRequestsMissesTheSlo) {
  struct Case {
    double completed;
    std::uint64_t failed;
    std::optional<bool> met;
  };
  // The share is taken of completed and failed together: 1 of 100 is exactly 1 % and still passes,
  // while 3 of 100 does not.
  for (const Case& c : {Case{100, 0, true}, Case{99, 1, true}, Case{97, 3, false},
                        Case{50, 50, false}}) {
    PointRecord p;
    p.completed = c.completed;
    p.failed = c.failed;
    // Both latencies are the same in every case and low enough to pass, so the lost requests alone
    // decide the verdict.
    p.values[Figure::TtftP99] = 20.0;
    p.values[Figure::TpotP99] = 5.0;
    EXPECT_EQ(p.slo_met(), c.met) << c.completed << " completed, " << c.failed << " failed";
  }
  // Without latencies the verdict is empty, not false, so a caller must keep "unknown" apart from
  // "missed".
  PointRecord unknown;
  unknown.completed = 100;
  EXPECT_EQ(unknown.slo_met(), std::nullopt);  // no latencies to judge
}

}  // namespace
