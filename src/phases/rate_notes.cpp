// What a rate point records of its machine, and what a rate series says once it has ended.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "ladder/rate_verdict.h"
#include "phases/phases.h"

namespace tavrin::phases {

using jsonval::Json;

namespace {

// This process's CPU time so far, user and system, in seconds.
double process_cpu_seconds() {
  // A failed getrusage gives NaN, which survives the subtraction in since_start and is dropped
  // there by isfinite, so the record shows null and not a false figure.
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nan("");
  const auto seconds = [](const timeval& t) {
    // tv_usec counts microseconds: 2 s and 500000 us give 2.5.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The gaps' coefficient of variation of the arrival process.
double gap_cv(const job::Arrival& arrival) {
  switch (arrival.process) {
    case arrival::Process::Constant:
      return 0.0;
    case arrival::Process::Gamma:
      // For a gamma process with this value as its shape, the coefficient is 1/sqrt(shape): a
      // burstiness of 4 gives 0.5, 0.25 gives 2, and 1 gives the 1.0 of Poisson.
      return 1.0 / std::sqrt(arrival.burstiness);
    case arrival::Process::Poisson:
      break;
  }
  return 1.0;
}

std::string rates_list(const std::vector<double>& rates) {
  std::string text;
  for (double r : rates) {
    char item[32];
    // The separator depends on what is already in text, so 1 and 2.5 give "1.00, 2.50 req/s".
    std::snprintf(item, sizeof item, "%s%.2f", text.empty() ? "" : ", ", r);
    text += item;
  }
  return text + " req/s";
}

}  // namespace

// Both baselines are taken at construction, so since_start covers the time from here to its call.
HostUsage::HostUsage() : cpu_s_(process_cpu_seconds()), wall_(std::chrono::steady_clock::now()) {}

Json HostUsage::since_start() const {
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
  // CPU seconds per wall second, so the ratio counts busy cores and can pass 1: 6 CPU seconds over
  // 4 wall seconds give 1.5.
  const double cpu = process_cpu_seconds() - cpu_s_;
  std::optional<double> process_cpu;
  if (wall > 0 && std::isfinite(cpu)) process_cpu = jsonval::round_to(cpu / wall, 3);
  double load[1] = {0.0};
  std::optional<double> load_1m;
  // getloadavg returns how many averages it filled in; anything but 1 leaves load_1m null.
  if (::getloadavg(load, 1) == 1) load_1m = jsonval::round_to(load[0], 2);
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return Json{{"load_1m", jsonval::opt_num(load_1m)},
              {"process_cpu", jsonval::opt_num(process_cpu)},
              {"processors", processors > 0 ? Json(processors) : Json(nullptr)}};
}

std::optional<double> schedule_spread(const job::Arrival& arrival, double rate,
                                      std::uint32_t requests) {
  // A trace has no spread here, whatever its process and rate say.
  if (arrival.trace) return std::nullopt;
  const auto spread = ladder::schedule_spread_rps(rate, gap_cv(arrival), requests);
  if (!spread) return std::nullopt;
  return jsonval::round_to(*spread, 6);
}

void rate_series_notices(std::span<const ladder::LadderPoint> rate_points) {
  std::vector<ladder::SloRate> slo;
  std::vector<ladder::RateSpread> spreads;
  // Both lists get one entry per point in the same order, so an index into steps below also finds
  // its rate in spreads.
  for (const auto& p : rate_points) {
    const double rate = jsonval::num(p.stats, "offered_rps").value_or(0.0);
    slo.push_back({rate, ladder::rate_slo_holds_at(&p.stats)});
    spreads.push_back({rate, jsonval::num(p.stats, "schedule_spread_rps")});
  }
  const ladder::RateEdge edge = ladder::rate_edge(slo);
  // Only an edge placed above or below gets a line; other places print nothing.
  if (edge.place == ladder::EdgePlace::Above || edge.place == ladder::EdgePlace::Below) {
    console::write_line("[bench] SLO from the schedule: " + ladder::rate_edge_text(edge) + "\n");
  }
  const auto steps = ladder::steps_within_spread(spreads);
  std::vector<double> flagged;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i]) flagged.push_back(spreads[i].rate);
  }
  if (flagged.empty()) return;
  console::write_line("[bench] rate points at " + rates_list(flagged) +
                      ": too few requests for the step between rates (the schedule's own "
                      "spread is larger than the step to the nearest rate): raise "
                      "arrival.requests\n");
}

}  // namespace tavrin::phases
