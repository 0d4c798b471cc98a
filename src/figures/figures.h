// The figures of one measured point: what each is called in the columns (CSV, result columns)
// and in the point statistics, how a person reads it, which way is better, and what it is
// computed from. Every reader and writer of a point's figures names them through this table,
// so that a figure keeps one spelling per place it is written. Pure data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jsonval/jsonval.h"

namespace tavrin::figures {

// The per-request (or per-point) quantity a figure is a statistic of.
enum class Quantity : std::uint8_t {
  Ttft,              // time to first token of a completed request, ms
  Ttfa,              // time to first answer or tool call of a completed typed reply, ms
  Itl,               // gap between two content events of a completed request, ms
  Tpot,              // time per output token after the first, of a completed request, ms
  E2e,               // whole completed request, ms
  SendLag,           // sent minus scheduled, every scheduled request, ms
  TtftFromSchedule,  // time to first token counted from the scheduled instant, ms
  E2eFromSchedule,   // whole request counted from the scheduled instant, ms
  OutputTokens,      // output tokens of the completed requests
  Completions,       // the completed requests
  GoodRequests,      // completed requests within the SLO latency bounds
  ReasoningTokens,   // reasoning tokens of a completed request
  Sends,             // the send instants of the scheduled requests
  Offered,           // the rate the point asked for: given, not measured
  BoardPower,        // the GPU board's power samples over the point, W
  PromptTokens,      // the engine's prompt tokens of the completed requests
  PromptOutputTokens,  // their prompt and output tokens together
};

// The statistic a figure takes of its quantity.
enum class Statistic : std::uint8_t {
  Mean,
  P50,  // exact percentile over the raw samples (jsonval::percentile)
  P99,
  Max,
  Rate,  // per second of the point's duration (Offered: as asked)
};

enum class Better : std::uint8_t { Higher, Lower, Neither };

// Every figure, in table order.
enum class Figure : std::uint8_t {
  OutputTps,
  RequestRps,
  GoodputRps,
  TtftMean, TtftP50, TtftP99,
  ItlMean, ItlP50, ItlP99,
  TpotMean, TpotP50, TpotP99,
  E2eMean, E2eP50, E2eP99,
  TtfaMean, TtfaP50, TtfaP99,
  ReasoningTokensMean,
  AvgPower, MaxPower,
  OfferedRps, AchievedRps,
  SendLagP50, SendLagP99,
  TtftSchedP50, TtftSchedP99,
  E2eSchedP99,
  PromptTps, PromptOutputTps,
};

inline constexpr std::size_t kFigureCount = static_cast<std::size_t>(Figure::PromptOutputTps) + 1;

// A point's figures, one value (or none) per Figure: the row every reader of a point's figures
// keeps them in, so that a new figure needs no field of its own anywhere.
class Values {
 public:
  std::optional<double>& operator[](Figure f) { return values_[static_cast<std::size_t>(f)]; }
  const std::optional<double>& operator[](Figure f) const {
    return values_[static_cast<std::size_t>(f)];
  }

 private:
  std::array<std::optional<double>, kFigureCount> values_{};
};

struct FigureInfo {
  Figure figure;
  // Its column spelling ("ttft_p99_ms"); empty: written in no column.
  std::string_view column;
  // Its key in the point statistics ("p99_ttft_ms"); empty: not in them. With `member`, the key
  // of an object and the figure is that object's `member` ("send_lag_ms" → "p50").
  std::string_view summary;
  std::string_view member;
  std::string_view label;  // for a person, without the unit: "TTFT p99"
  std::string_view unit;   // "ms", "tok/s", "req/s", "W"; empty: a count
  Better better;
  Quantity quantity;
  Statistic statistic;
};

// The whole table, one entry per Figure, in the order of the enumeration.
std::span<const FigureInfo> table();
const FigureInfo& info(Figure f);

// The figure with that column or point statistics key (a nested one: the outer key and the
// member); none when no figure has it.
std::optional<Figure> by_column(std::string_view column);
std::optional<Figure> by_summary(std::string_view key, std::string_view member = {});

// The figure in a point statistics object (a nested one: the member of its object); none when
// the figure has no key there, or the value is absent, not a number or not finite.
std::optional<double> read(const jsonval::Json* stats, Figure f);
inline std::optional<double> read(const jsonval::Json& stats, Figure f) { return read(&stats, f); }

// "label unit" ("TTFT p99 ms"), or the label alone for a figure without a unit.
std::string heading(Figure f);

// The percentile a statistic takes (50, 99, 100 for Max); none for Mean and Rate.
std::optional<double> percentile_of(Statistic s);

}  // namespace tavrin::figures
