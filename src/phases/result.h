// The result line shared by the "ok", "disqualified" and "dominated" endings.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "phases/phases.h"

namespace tavrin::phases {

struct ResultParts {
  std::span<const ladder::LadderPoint> points;
  const ladder::V4Measures& measures;
  std::optional<std::string> stop_reason;
  std::optional<std::string> disqualified_reason;
  std::optional<ladder::PruningOutcome> pruning;
};

// Builds the environment summary, the metrics blob and the columns, and writes the result line.
void write_result(const RunContext& ctx, std::string_view status,
                  const stream::ProbeOutcome& probe, const ResultParts& parts);

}  // namespace tavrin::phases
