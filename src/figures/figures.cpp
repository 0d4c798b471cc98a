/*
 * Holds one constant table of figures and the lookups over it. Going from a figure to its row is
 * an index by ordinal, which the compile-time order check supports; going from a spelling to a
 * figure is a linear search. read() joins the two: it takes the row of a figure and follows its
 * key, or its key and member, into a statistics object. Nothing here changes after compilation, so
 * there is no order of calls to keep.
 */
#include "figures/figures.h"

namespace tavrin::figures {

namespace {

using enum Figure;
using enum Quantity;
using enum Statistic;
// Short names for the direction column, which says whether a lower or a higher value is better, or
// neither.
constexpr Better kLow = Better::Lower;
constexpr Better kHigh = Better::Higher;
constexpr Better kNone = Better::Neither;

// The spellings here are written in saved runs, in the protocol and in the CSV: never rename
// one. A point statistics key "mean_"/"median_"/"p99_" + quantity + "_ms" is reduce_point's.
constexpr FigureInfo kTable[] = {
    {OutputTps, "output_tok_s", "output_throughput", "", "output", "tok/s", kHigh, OutputTokens,
     Rate},
    {RequestRps, "", "request_throughput", "", "completed", "req/s", kHigh, Completions, Rate},
    {GoodputRps, "goodput_req_s", "request_goodput", "", "goodput", "req/s", kHigh, GoodRequests,
     Rate},
    {TtftMean, "", "mean_ttft_ms", "", "TTFT mean", "ms", kLow, Ttft, Mean},
    {TtftP50, "ttft_p50_ms", "median_ttft_ms", "", "TTFT p50", "ms", kLow, Ttft, P50},
    {TtftP99, "ttft_p99_ms", "p99_ttft_ms", "", "TTFT p99", "ms", kLow, Ttft, P99},
    {ItlMean, "", "mean_itl_ms", "", "ITL mean", "ms", kLow, Itl, Mean},
    {ItlP50, "itl_p50_ms", "median_itl_ms", "", "ITL p50", "ms", kLow, Itl, P50},
    {ItlP99, "itl_p99_ms", "p99_itl_ms", "", "ITL p99", "ms", kLow, Itl, P99},
    {TpotMean, "", "mean_tpot_ms", "", "TPOT mean", "ms", kLow, Tpot, Mean},
    {TpotP50, "", "median_tpot_ms", "", "TPOT p50", "ms", kLow, Tpot, P50},
    {TpotP99, "tpot_p99_ms", "p99_tpot_ms", "", "TPOT p99", "ms", kLow, Tpot, P99},
    {E2eMean, "", "mean_e2el_ms", "", "E2E mean", "ms", kLow, E2e, Mean},
    {E2eP50, "e2e_p50_ms", "median_e2el_ms", "", "E2E p50", "ms", kLow, E2e, P50},
    {E2eP99, "e2e_p99_ms", "p99_e2el_ms", "", "E2E p99", "ms", kLow, E2e, P99},
    {TtfaMean, "", "mean_ttfa_ms", "", "first answer mean", "ms", kLow, Ttfa, Mean},
    {TtfaP50, "ttfa_p50_ms", "median_ttfa_ms", "", "first answer p50", "ms", kLow, Ttfa, P50},
    {TtfaP99, "ttfa_p99_ms", "p99_ttfa_ms", "", "first answer p99", "ms", kLow, Ttfa, P99},
    {ReasoningTokensMean, "reasoning_tokens_mean", "mean_reasoning_tokens", "",
     "reasoning tokens / request", "", kNone, ReasoningTokens, Mean},
    {AvgPower, "avg_power_w", "avg_power_w", "", "power", "W", kNone, BoardPower, Mean},
    {MaxPower, "max_power_w", "", "", "peak power", "W", kNone, BoardPower, Max},
    {OfferedRps, "offered_req_s", "offered_rps", "", "offered", "req/s", kNone, Offered, Rate},
    {AchievedRps, "achieved_req_s", "achieved_rps", "", "achieved", "req/s", kNone, Sends, Rate},
    {SendLagP50, "send_lag_p50_ms", "send_lag_ms", "p50", "send lag p50", "ms", kLow, SendLag,
     P50},
    {SendLagP99, "send_lag_p99_ms", "send_lag_ms", "p99", "send lag p99", "ms", kLow, SendLag,
     P99},
    {TtftSchedP50, "sched_ttft_p50_ms", "ttft_from_schedule_ms", "p50", "TTFT from schedule p50",
     "ms", kLow, TtftFromSchedule, P50},
    {TtftSchedP99, "sched_ttft_p99_ms", "ttft_from_schedule_ms", "p99", "TTFT from schedule p99",
     "ms", kLow, TtftFromSchedule, P99},
    {E2eSchedP99, "", "e2e_from_schedule_ms", "p99", "E2E from schedule p99", "ms", kLow,
     E2eFromSchedule, P99},
    // Written only for a workload of the user's own, whose prompts the engine counted.
    {PromptTps, "prompt_tok_s", "prompt_throughput", "", "prompt", "tok/s", kHigh, PromptTokens,
     Rate},
    {PromptOutputTps, "prompt_output_tok_s", "prompt_output_throughput", "", "prompt + output",
     "tok/s", kHigh, PromptOutputTokens, Rate},
};

// Compares the figure of each row with the row's index, so that a row moved or inserted out of
// place stops the build instead of making info() return its neighbour.
constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (static_cast<std::size_t>(kTable[i].figure) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(), "kTable lists every Figure once, in the enumeration's order");

}  // namespace

// The span refers to static storage and stays valid for the whole program.
std::span<const FigureInfo> table() { return kTable; }

// The ordinal is the index: TtftMean is 3 and so names the fourth row. There is no range check, so
// the argument must be a real enumerator.
const FigureInfo& info(Figure f) { return kTable[static_cast<std::size_t>(f)]; }

std::optional<Figure> by_column(std::string_view column) {
  // Several rows have an empty column. Without this test an empty name would match the first of
  // them, RequestRps.
  if (column.empty()) return std::nullopt;
  for (const FigureInfo& f : kTable) {
    if (f.column == column) return f.figure;
  }
  return std::nullopt;
}

std::optional<Figure> by_summary(std::string_view key, std::string_view member) {
  // MaxPower has no summary key, so an empty key would otherwise find it.
  if (key.empty()) return std::nullopt;
  for (const FigureInfo& f : kTable) {
    // Both parts must match: "send_lag_ms" with "p99" gives SendLagP99, but "send_lag_ms" without
    // a member gives nothing, because its rows all name one.
    if (f.summary == key && f.member == member) return f.figure;
  }
  return std::nullopt;
}

std::optional<double> read(const jsonval::Json* stats, Figure f) {
  const FigureInfo& i = info(f);
  if (i.summary.empty()) return std::nullopt;
  // A flat figure sits directly in the statistics object, so one lookup is enough.
  if (i.member.empty()) return jsonval::num(stats, i.summary);
  // The nested path dereferences the pointer itself, so null and anything but an object must be
  // turned away first.
  if (stats == nullptr || !stats->is_object()) return std::nullopt;
  const auto it = stats->find(i.summary);
  // For E2eSchedP99 this finds the object "e2e_from_schedule_ms" and reads its "p99".
  return it == stats->end() ? std::nullopt : jsonval::num(&*it, i.member);
}

std::string heading(Figure f) {
  const FigureInfo& i = info(f);
  // ReasoningTokensMean has no unit, and the test spares its heading a trailing space.
  return i.unit.empty() ? std::string(i.label) : std::string(i.label) + " " + std::string(i.unit);
}

std::optional<double> percentile_of(Statistic s) {
  switch (s) {
    case P50:
      return 50.0;
    case P99:
      return 99.0;
    // The largest sample is the 100th percentile, so Max can be computed the same way as P50 and
    // P99.
    case Max:
      return 100.0;
    case Mean:
    case Rate:
      // A mean and a rate are not percentiles. They are listed rather than left to a default, so a
      // compiler can warn when a new Statistic is not handled.
      break;
  }
  return std::nullopt;
}

}  // namespace tavrin::figures
