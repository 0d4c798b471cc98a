/*
 * Judges latencies and failure counts against fixed bounds, settling on failures first so that too
 * many of them decide a point even when its latencies are unknown.
 */
#include "suite/v2/slo.h"

namespace tavrin::suite::v2 {

std::optional<bool> slo_latency(std::optional<double> ttft_ms, std::optional<double> tpot_ms) {
  if (!ttft_ms || !tpot_ms) return std::nullopt;
  // Written so that a NaN compares false.
  return *ttft_ms <= kSloTtftMs && *tpot_ms <= kSloItlMs;
}

bool slo_failures(double failed, double sent) {
  // True means within the allowance: of 100 sent, 1 failure passes and 2 do not. The 1e-9 absorbs
  // rounding in the product.
  return !(failed > 0 && failed > (1.0 - kSloGoodFraction) * sent + 1e-9);
}

std::optional<bool> slo_holds(double failed, double sent, std::optional<double> ttft_p99_ms,
                              std::optional<double> tpot_p99_ms) {
  if (!slo_failures(failed, sent)) return false;
  return slo_latency(ttft_p99_ms, tpot_p99_ms);
}

}  // namespace tavrin::suite::v2
