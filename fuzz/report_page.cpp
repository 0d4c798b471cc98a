// The page built from a saved run over any texts (cut as in saved_runs): whatever the files
// say, the page's only script elements are its own and no text of a run opens a comment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "report/page.h"
#include "report/run_data.h"
#include "saved_texts.h"

namespace {

using tavrin::fuzz::check;
using tavrin::fuzz::count;
namespace report = tavrin::report;

void check_page(const std::vector<report::RunRecord>& runs) {
  const report::PageAssets assets{"", "chart", "", "", "timeline"};
  std::string page = report::build_page(runs, assets);
  for (char& c : page) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The error recorder, the data block, the chart library and the page's two scripts.
  check(count(page, "<script") == 5 && count(page, "</script") == 5,
        "no text of a run opens or closes a script");
  check(count(page, "<!--") == 0, "no text of a run opens a comment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto run = report::read_run(tavrin::fuzz::split_texts(input), "saved/run.jsonl");
  if (!run) return 0;
  // The same run twice, as in a comparison of two runs of one name.
  check_page({*run, *run});
  return 0;
}
