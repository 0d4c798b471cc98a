// The readers of a saved run over any texts: the input is the run file, then (after a NUL) the
// meta file, then (after another NUL) the requests file, then (after a third) the engine metrics.
// A run is read or refused with its source named; what is read has at most one point per line
// and makes a CSV table of one row per point, every row as wide as the header and every text
// cell safe from a spreadsheet. (The page built from a run has a target of its own, report_page.)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "saved_texts.h"
#include "report/csv.h"
#include "report/run_data.h"

namespace {

using tavrin::fuzz::check;
using tavrin::fuzz::count;
namespace report = tavrin::report;

using Record = std::vector<std::string>;

// The records of an RFC 4180 text whose lines end in CRLF; a broken quote or a bare line end
// outside quotes is a finding.
std::vector<Record> csv_records(std::string_view text) {
  std::vector<Record> records;
  Record record(1);
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        record.back() += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        record.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      check(record.back().empty(), "a quote opens a cell only at its start");
      quoted = true;
    } else if (c == ',') {
      record.emplace_back();
    } else if (c == '\r' || c == '\n') {
      check(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n', "lines end in CRLF");
      records.push_back(std::move(record));
      record.assign(1, std::string());
      ++i;
    } else {
      record.back() += c;
    }
  }
  check(!quoted && record.size() == 1 && record[0].empty(), "the table ends with its last line");
  return records;
}

void check_csv(const std::vector<report::RunRecord>& runs) {
  std::size_t points = 0;
  for (const auto& run : runs) points += run.points.size();
  const std::vector<Record> records = csv_records(report::points_csv(runs));
  check(records.size() == points + 1, "one row per point after the header");
  for (const Record& r : records) {
    check(r.size() == records[0].size(), "every row is as wide as the header");
    for (std::size_t cell : {0, 1, 3}) {  // run, label, phase: the texts from the files
      const std::string_view text = r[cell];
      check(text.empty() || std::string_view("=+-@\t\r\n").find(text[0]) == std::string_view::npos,
            "a text cell never begins as a formula");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const report::RunTexts texts = tavrin::fuzz::split_texts(input);
  auto run = report::read_run(texts, "saved/run.jsonl");
  if (!run) {
    check(run.error().display().find("saved/run.jsonl") != std::string::npos,
          "a refusal names the run");
    return 0;
  }
  check(run->points.size() <= count(texts.lines, "\n") + 1, "at most one point a line");
  // The same run twice: two runs of one name are told apart.
  const std::vector<report::RunRecord> runs = {*run, *run};
  check_csv(runs);
  return 0;
}
