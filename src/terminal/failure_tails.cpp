// The summary's lines on failed requests inside the percentiles: a point that lost requests
// cannot show a better tail than one that lost none.
#include <cstdio>

#include "terminal/summary.h"

namespace tavrin::terminal {

using figures::Figure;

namespace {

std::string ms_text(std::optional<double> ms) {
  if (!ms) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f ms", *ms < 1.0 ? 3 : 1, *ms);
  return text;
}

// The failed flag wins over the counted value: once the percentile falls on a failed request there
// is no time to print for it, while the usual figure still follows in brackets.
std::string tail_text(std::optional<double> counted, bool failed, std::optional<double> usual) {
  return (failed ? std::string("a failure") : ms_text(counted)) + " (usual " + ms_text(usual) +
         ")";
}

}  // namespace

std::string format_failure_tails(std::span<const SummaryRow> rows) {
  std::string text;
  for (const SummaryRow& r : rows) {
    // The count is tested before it is dereferenced and cast below; a row with no failures adds no
    // line.
    if (!r.failure_tails || !r.failed || *r.failed <= 0) continue;
    const FailureTails& t = *r.failure_tails;
    char where[96];
    if (r.rate) {
      std::snprintf(where, sizeof where, "%s at %.2f req/s", r.phase.c_str(),
                    r.rate->offered_rps.value_or(0.0));
    } else {
      std::snprintf(where, sizeof where, "%s at concurrency %u", r.phase.c_str(), r.concurrency);
    }
    const auto failed = static_cast<unsigned long long>(*r.failed);
    // A missing ok count adds 0. With 3 failed and 97 ok the line reads "3 of 100 failed".
    const auto all = failed + static_cast<unsigned long long>(r.ok.value_or(0.0));
    text += "  " + std::string(where) + ": " + std::to_string(failed) + " of " +
            std::to_string(all) + " failed; TTFT p99 " +
            tail_text(t.ttft_p99_ms, t.ttft_failed, r.values[Figure::TtftP99]) + ", E2E p99 " +
            tail_text(t.e2e_p99_ms, t.e2e_failed, r.values[Figure::E2eP99]) + "\n";
  }
  // Without any line the heading is dropped too, and format_summary leaves the section out on
  // empty text.
  if (text.empty()) return text;
  return "p99 with each failed request counted as slower than any success:\n" + text;
}

}  // namespace tavrin::terminal
