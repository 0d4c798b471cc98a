// What a rate run's points say as a whole: where the SLO edge lies against the rates tried,
// and which points had too few requests to tell their rate from its neighbours'. Pure; the
// words are shared by the terminal summary, the report and the run's own notices.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ladder/ladder.h"

namespace tavrin::ladder {

// Where the highest rate meeting the SLO lies against the rates tried.
enum class EdgePlace {
  Unjudged,  // no rate point was judged
  Found,     // met at some rate, missed at a higher one: the edge lies between
  Above,     // met at the highest rate tried: the edge lies above the range
  Below,     // missed at every rate tried: the edge lies below the lowest one
};

struct RateEdge {
  EdgePlace place = EdgePlace::Unjudged;
  std::optional<double> slo_max;     // highest rate that met the SLO (rate_slo_max)
  std::optional<double> first_miss;  // lowest rate above slo_max that missed it
  double lowest = 0.0;               // lowest and highest rate judged, req/s
  double highest = 0.0;
  bool every_met = false;  // Above, and no rate below the highest missed either
};

// The edge from the judged rate points (repeats left out; unknown verdicts pass over).
RateEdge rate_edge(std::span<const SloRate> rates);

// The verdict in words: "met up to X req/s, missed at Y req/s", "met at every rate tried, up
// to X req/s: try higher rates (and a higher maxInFlight, when one is set)", "missed at every
// rate tried, down to X req/s: the edge lies below the lowest rate tried", or "not judged". Rates with two decimals.
std::string rate_edge_text(const RateEdge& edge);

// The standard deviation, in req/s, of the rate of a schedule of `requests` instants drawn
// at `rate`: rate x cv / sqrt(requests - 1), with cv the gaps' coefficient of variation (1
// for Poisson, 1/sqrt(k) for gamma of shape k, 0 for constant gaps). None under two requests.
std::optional<double> schedule_spread_rps(double rate, double gap_cv, std::uint32_t requests);

// A rate point's rate and its schedule's own spread (schedule_spread_rps; none: unknown).
struct RateSpread {
  double rate = 0.0;
  std::optional<double> spread;
};

// For each point, the step to its nearest other rate when the point's own spread exceeds it
// (too few requests to tell the two rates apart); none otherwise, or when the run tried a
// single rate.
std::vector<std::optional<double>> steps_within_spread(std::span<const RateSpread> points);

// "too few requests for the step between rates: the schedule's own spread (+-S req/s) is
// larger than the step to the next rate (D req/s)".
std::string step_warning_text(double spread, double step);

// What a rate point's "host" object (phases::HostUsage) says of the machine, for a point whose
// client fell behind its schedule: "the machine was busy (load average L on P processors, the
// client used C of a processor)" when the load average reached the processors, else "the
// machine was not busy (...): the client itself was slow"; empty when the object says nothing.
std::string host_text(const Json& host);

}  // namespace tavrin::ladder
