/*
 * Turns the judged points of a rate run into an edge, and the edge and other per-point findings
 * into sentences. Rates flow through rate_edge into a RateEdge, whose `place` tells rate_edge_text
 * which optional fields are set and may be dereferenced. Separately, the spread of each point's
 * schedule is compared with the distance to its nearest other rate. The functions keep no state,
 * and the rates may come in any order.
 */
#include "ladder/rate_verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavrin::ladder {

namespace {

std::string rps(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f req/s", value);
  return text;
}

}  // namespace

RateEdge rate_edge(std::span<const SloRate> rates) {
  RateEdge edge;
  bool any = false;
  bool any_miss = false;
  for (const SloRate& r : rates) {
    if (!r.holds) continue;
    // The first judged rate seeds both bounds, since their default of 0 would otherwise win every
    // minimum.
    edge.lowest = any ? std::min(edge.lowest, r.rate) : r.rate;
    edge.highest = any ? std::max(edge.highest, r.rate) : r.rate;
    any = true;
    any_miss = any_miss || !*r.holds;
    if (*r.holds && (!edge.slo_max || r.rate > *edge.slo_max)) edge.slo_max = r.rate;
  }
  if (!any) return edge;
  if (!edge.slo_max) {
    edge.place = EdgePlace::Below;
    return edge;
  }
  // A second pass is needed because `slo_max` must be final first. With 2 met, 4 missed and 8 met,
  // `slo_max` is 8, the miss at 4 does not count, and the place is Above with `every_met` false.
  for (const SloRate& r : rates) {
    const bool above = r.rate > *edge.slo_max;
    if (r.holds == false && above && (!edge.first_miss || r.rate < *edge.first_miss)) {
      edge.first_miss = r.rate;
    }
  }
  edge.place = edge.first_miss ? EdgePlace::Found : EdgePlace::Above;
  edge.every_met = !any_miss;
  return edge;
}

std::string rate_edge_text(const RateEdge& edge) {
  switch (edge.place) {
    case EdgePlace::Unjudged:
      break;
    case EdgePlace::Found:
      return "met up to " + rps(*edge.slo_max) + ", missed at " + rps(*edge.first_miss) +
             ": the edge lies between them";
    case EdgePlace::Above:
      return (edge.every_met ? "met at every rate tried, up to "
                             : "met at the highest rate tried, ") +
             rps(edge.highest) +
             ": try higher rates (and a higher maxInFlight, when one is set)";
    case EdgePlace::Below:
      return "missed at every rate tried, down to " + rps(edge.lowest) +
             ": the edge lies below the lowest rate tried";
  }
  return "not judged";
}

std::optional<double> schedule_spread_rps(double rate, double gap_cv, std::uint32_t requests) {
  // The negated comparisons refuse NaN as well as values out of range.
  if (requests < 2 || !(rate > 0) || !(gap_cv >= 0)) return std::nullopt;
  // For example, 10 req/s with a cv of 1 and 101 requests gives 10 / sqrt(100) = 1 req/s.
  return rate * gap_cv / std::sqrt(static_cast<double>(requests - 1));
}

std::vector<std::optional<double>> steps_within_spread(std::span<const RateSpread> points) {
  std::vector<std::optional<double>> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::optional<double> step;
    for (const RateSpread& other : points) {
      const double d = std::fabs(other.rate - points[i].rate);
      // A zero distance is the point itself or a repeat of its rate, neither of which is a step.
      if (d > 0 && (!step || d < *step)) step = d;
    }
    if (step && points[i].spread && *points[i].spread > *step) out[i] = step;
  }
  return out;
}

std::string step_warning_text(double spread, double step) {
  return "too few requests for the step between rates: the schedule's own spread (\u00b1" +
         rps(spread) + ") is larger than the step to the next rate (" + rps(step) + ")";
}

std::string host_text(const Json& host) {
  const auto load = jsonval::num(host, "load_1m");
  const auto processors = jsonval::num(host, "processors");
  const auto cpu = jsonval::num(host, "process_cpu");
  if (!load || !processors || *processors <= 0) return "";
  char figures[160];
  std::snprintf(figures, sizeof figures, "load average %.2f on %.0f processor%s", *load,
                *processors, *processors == 1 ? "" : "s");
  std::string text = figures;
  if (cpu) {
    std::snprintf(figures, sizeof figures, ", the client used %.2f of a processor", *cpu);
    text += figures;
  }
  // A load equal to the processor count already counts as busy: 8.00 on 8 processors does, 7.99
  // does not.
  if (*load >= *processors) return "the machine was busy (" + text + ")";
  return "the machine was not busy (" + text + "): the client itself was slow";
}

}  // namespace tavrin::ladder
