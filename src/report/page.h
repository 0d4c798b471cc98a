// The report page: one self-contained HTML document built from the runs' records.
// Pure: no file is read or written here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "jsonval/jsonval.h"
#include "report/run_data.h"

namespace tavrin::report {

// What the page inlines: the chart library and the page's own script and style sheet.
struct PageAssets {
  std::string_view chart_library;       // JavaScript defining the global `Chart`
  std::string_view chart_library_name;  // e.g. "Chart.js v3.9.1", shown in the footer
  std::string_view script;              // draws the charts from the page's data block
  std::string_view style;               // CSS for screen and print
  std::string_view timeline_script;     // draws the run's timeline; none: no timeline drawn
};

// The assets built into the program.
PageAssets builtin_assets();

// The whole page. Every text that came from a run file is escaped for where it goes.
std::string build_page(std::span<const RunRecord> runs, const PageAssets& assets);

// `text` safe inside HTML text and quoted attribute values.
std::string escape_html(std::string_view text);
// `value` as JSON safe inside a <script> element: '<', '>', '&', U+2028 and U+2029 are written
// as \u escapes, so no run-supplied text can close the element or open a comment.
std::string script_json(const jsonval::Json& value);
// The data block the page's script draws from: the SLO bounds, the saturation rule and, per
// run, its label, colour and points.
jsonval::Json chart_data(std::span<const RunRecord> runs);

}  // namespace tavrin::report
