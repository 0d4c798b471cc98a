// The engine's own side of each point, from its metrics.
#include <string>
#include <vector>

#include "terminal/summary.h"
#include "terminal/table.h"

namespace tavrin::terminal {

namespace {

// The cells of each row in format_engine_table are pushed in this order, so a column added or
// moved here needs the same change there.
constexpr Column kEngineColumns[] = {
    {"phase", true},           {"conc / rate", false},  {"waiting mean", false},
    {"waiting peak", false},   {"KV peak %", false},    {"preemptions", false},
};

// An unknown share stays unknown instead of turning into 0; a share of 0.85 becomes 85.
std::optional<double> percent(std::optional<double> share) {
  if (!share) return std::nullopt;
  return *share * 100.0;
}

}  // namespace

std::string format_engine_table(std::span<const engine_metrics::PointFigures> points) {
  std::vector<std::vector<std::string>> body;
  for (const engine_metrics::PointFigures& p : points) {
    // With no reads there are no engine figures to show, so the point gets no row.
    if (p.reads == 0) continue;
    const std::string where = p.place.rate ? fixed(p.place.rate, 2) + "/s"
                                           : fixed(p.place.concurrency, 0);
    body.push_back({p.place.phase, where, fixed(p.waiting_mean, 1), fixed(p.waiting_peak, 0),
                    fixed(percent(p.kv_usage_peak), 1), fixed(p.preemptions, 0)});
  }
  // When no point was read the result is an empty string, without title or header.
  if (body.empty()) return {};
  return "Engine metrics (its own /metrics, read during each point)\n" +
         layout(kEngineColumns, body, std::vector<std::string>(body.size()));
}

}  // namespace tavrin::terminal
