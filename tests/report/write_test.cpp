/*
 * Runs the report writer on real files in a scratch folder and reads back what it leaves on disk.
 * The fixture makes that folder and one small run before each of its tests; the tests then call
 * write_report for an HTML page, for refused input, or for a CSV alone. The CSV test reads its
 * output through slurp and csv_cells, so the table is checked as text and as parsed cells. The
 * last test needs no folder and checks the text guard for single cells directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "report/csv.h"
#include "report/report.h"

namespace {

namespace fs = std::filesystem;

class WriteReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters inside this buffer, so dir_ can be set only after the
    // call.
    std::string pattern = (fs::temp_directory_path() / "write-report-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "run");
    std::ofstream(dir_ / "run" / "run.jsonl") << R"({"event":"phase","phase":"warmup"})"
                                                 "\n";
  }
  void TearDown() override {
    // With an error code the removal reports failure instead of throwing, so a cleanup problem
    // cannot end the test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(WriteReport, ThePageReplacesTheTargetWhole) {
  const fs::path out = dir_ / "report.html";
  std::ofstream(out) << "old";
  // The run's own line holds no model name, so finding this one in the page shows that the meta
  // file beside run.jsonl was read.
  std::ofstream(dir_ / "run" / "run-meta.json") << R"({"model":"meta-named-model"})";
  const std::vector<fs::path> runs = {dir_ / "run" / "run.jsonl"};
  ASSERT_TRUE(tavrin::report::write_report(runs, out));
  std::ifstream in(out);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("meta-named-model"), std::string::npos);
  // Counts direct entries only: the run folder and report.html. A leftover temporary file would
  // make it three.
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
  // The third case puts a readable run before a missing one: a single bad input must fail the
  // whole call. In the last case the input is good and only the target's folder is missing.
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
  // Only the run folder may remain after all the failures, with no partial output beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The cells of one CSV line (RFC 4180 quoting).
std::vector<std::string> csv_cells(const std::string& line) {
  // Starting with one empty cell keeps back() valid, and makes an empty line count as one cell.
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // The doubled quote must be tested before the single one, which would otherwise toggle quoting
    // twice and lose the character. Inside quotes, a""b reads as a"b.
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      cells.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

// Two saved runs (one complete, one interrupted with its requests) and one whose meta file
// names a model a spreadsheet would take for a formula: a header, then one row per measured
// point with as many cells, every number readable as one with at most six decimals.
TEST_F(WriteReport, CsvHasOneRowPerPointWithTheReportsColumns) {
  const fs::path fixtures = TAVRIN_REPORT_FIXTURES;
  fs::create_directories(dir_ / "odd");
  fs::copy_file(fixtures / "fp8" / "run.jsonl", dir_ / "odd" / "run.jsonl");
  // The name has a leading equals sign, a comma and quotes, so one label needs both the formula
  // guard and CSV quoting.
  std::ofstream(dir_ / "odd" / "run-meta.json") << R"({"model":"=1+2, \"quoted\""})";
  const std::vector<fs::path> runs = {fixtures / "bf16" / "run.jsonl",
                                      fixtures / "interrupted" / "run.jsonl",
                                      dir_ / "odd" / "run.jsonl"};
  const fs::path csv = dir_ / "points.csv";
  ASSERT_TRUE(tavrin::report::write_report(runs, {std::nullopt, csv}));
  EXPECT_FALSE(fs::exists(dir_ / "report.html"));

  std::vector<std::string> lines;
  const std::string text = slurp(csv);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends in CRLF";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 1u + 12 + 1 + 14);
  const auto header = csv_cells(lines[0]);
  EXPECT_EQ(lines[0],
            "run,label,point,phase,concurrency,completed,planned,failed,output_tok_s,"
            "goodput_req_s,ttft_p50_ms,ttft_p99_ms,itl_p50_ms,itl_p99_ms,tpot_p99_ms,e2e_p50_ms,"
            "avg_power_w,max_power_w,slo,client_busy,bursts,figures_from,offered_req_s,"
            "achieved_req_s,send_lag_p50_ms,send_lag_p99_ms,sched_ttft_p50_ms,sched_ttft_p99_ms");
  const std::set<std::string> text_columns = {"run", "label", "phase", "slo", "bursts",
                                              "figures_from"};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto cells = csv_cells(lines[i]);
    ASSERT_EQ(cells.size(), header.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
      // An empty cell stands for a figure that is not there, so it is allowed in number columns.
      if (text_columns.count(header[k]) || cells[k].empty()) continue;
      char* end = nullptr;
      std::strtod(cells[k].c_str(), &end);
      // strtod leaves end at the first character it could not use; 1.5x would stop at the x and
      // fail here.
      EXPECT_EQ(*end, '\0') << header[k] << " = " << cells[k];
      const auto dot = cells[k].find('.');
      if (dot != std::string::npos) {
        // For 12.345678 the size is 9 and the dot is at 2, which leaves 6 decimals and passes.
        EXPECT_LE(cells[k].size() - dot - 1, 6u) << header[k];
      }
    }
  }
  const auto interrupted = csv_cells(lines[13]);
  EXPECT_EQ(interrupted[0], "interrupted");
  EXPECT_EQ(interrupted[3], "ladder");
  EXPECT_FALSE(interrupted[12].empty()) << "ITL p50 from the saved requests";
  EXPECT_EQ(interrupted[21], "saved requests");
  EXPECT_EQ(csv_cells(lines[1])[21], "result line");
  // Searches the raw line, since csv_cells would undo the doubled quotes this checks.
  EXPECT_TRUE(lines[14].find(",\"'=1+2, \"\"quoted\"\" \u00b7 balanced") != std::string::npos)
      << lines[14];
}

// Whatever a spreadsheet would run as a formula is led by an apostrophe, a tab or line end
// before it included.
TEST(CsvCell, FormulaStartsAreGuarded) {
  // The apostrophe goes inside the quotes when a line end forces quoting, while a tab alone forces
  // none. An equals sign further in, as in model=1, needs no guard.
  const std::pair<std::string, std::string> cases[] = {
      {"=1+2", "'=1+2"},          {"+1", "'+1"},
      {"-1", "'-1"},              {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1+2", "'\t=1+2"},      {"\r=1+2", "\"'\r=1+2\""},
      {"\n@x", "\"'\n@x\""},      {"model=1", "model=1"},
      {"a,b", "\"a,b\""},          {"", ""},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(tavrin::report::text_cell(text), cell) << text;
}

}  // namespace
