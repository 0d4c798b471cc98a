// The files the page inlines, built into the program so that a report can be written on any
// machine the executable is copied to, including after a long run, with nothing to look up.
#include <string_view>

#include "report/page.h"

// The assembler copies each file verbatim into read-only data, with a label at each end.
#define TAVRIN_EMBED(name, path)                                              \
  __asm__(                                                                    \
      ".pushsection .rodata\n"                                                \
      ".balign 16\n"                                                          \
      ".globl " #name                                                         \
      "_begin\n"                                                              \
      ".hidden " #name "_begin\n" #name                                       \
      "_begin:\n"                                                             \
      ".incbin \"" path                                                       \
      "\"\n"                                                                  \
      ".globl " #name                                                         \
      "_end\n"                                                                \
      ".hidden " #name "_end\n" #name                                         \
      "_end:\n"                                                               \
      ".popsection\n");                                                       \
  extern "C" __attribute__((visibility("hidden"))) const char name##_begin[]; \
  extern "C" __attribute__((visibility("hidden"))) const char name##_end[];

TAVRIN_EMBED(tavrin_report_chart_js, TAVRIN_CHART_JS_PATH)
TAVRIN_EMBED(tavrin_report_page_js, TAVRIN_REPORT_JS_PATH)
TAVRIN_EMBED(tavrin_report_page_css, TAVRIN_REPORT_CSS_PATH)
TAVRIN_EMBED(tavrin_report_timeline_js, TAVRIN_TIMELINE_JS_PATH)

namespace tavrin::report {

namespace {

std::string_view between(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

PageAssets builtin_assets() {
  return {between(tavrin_report_chart_js_begin, tavrin_report_chart_js_end), TAVRIN_CHART_JS_NAME,
          between(tavrin_report_page_js_begin, tavrin_report_page_js_end),
          between(tavrin_report_page_css_begin, tavrin_report_page_css_end),
          between(tavrin_report_timeline_js_begin, tavrin_report_timeline_js_end)};
}

}  // namespace tavrin::report
