/*
 * Turns a process and a seed into send offsets, and measures the rate and the spread of gaps in a
 * list of instants. draw_schedule seeds one generator and passes it by reference through
 * gap_seconds into the samplers, so a change in how many draws one gap takes shifts the later gaps
 * too. The measuring functions keep no state and expect ascending input.
 */
#include "arrival/arrival.h"

#include <cmath>

#include "suite/v2/rng.h"

namespace tavrin::arrival {

namespace {

namespace rng = suite::v2::rng;

constexpr double kTwoPi = 6.283185307179586;

// A uniform draw in (0, 1]: never 0, so its logarithm is finite.
double open_uniform(rng::Mulberry32& r) {
  return 1.0 - r.next();
}

// The Box-Muller transform: two uniform draws make one normal value, with u1 kept above 0 for the
// logarithm.
double standard_normal(rng::Mulberry32& r) {
  const double u1 = open_uniform(r);
  const double u2 = r.next();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

// Gamma(k, 1) by Marsaglia and Tsang's method; for k < 1 through Gamma(k + 1) * U^(1/k).
double standard_gamma(double k, rng::Mulberry32& r) {
  // Since k + 1 is at least 1, this recurses only once: k = 0.5 draws Gamma(1.5) and scales it by
  // U^2.
  if (k < 1.0) return standard_gamma(k + 1.0, r) * std::pow(open_uniform(r), 1.0 / k);
  const double d = k - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x = 0.0;
    double v = 0.0;
    // v is cubed and its logarithm taken below, so draws that leave it at or below 0 are repeated.
    // For k = 1, c is about 0.408 and any x below about -2.45 is redrawn.
    do {
      x = standard_normal(r);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = open_uniform(r);
    if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
  }
}

// One gap in seconds.
double gap_seconds(const ProcessSpec& spec, rng::Mulberry32& r) {
  switch (spec.process) {
    case Process::Constant:
      return 1.0 / spec.rate;
    case Process::Poisson:
      return -std::log(open_uniform(r)) / spec.rate;
    case Process::Gamma:
      // Gamma(k, 1) has mean k, so dividing by k * rate brings the mean gap to 1/rate: k = 4 at
      // rate 2 gives 4/8 = 0.5 s.
      return standard_gamma(spec.burstiness, r) / (spec.burstiness * spec.rate);
  }
  return 1.0 / spec.rate;
}

}  // namespace

std::string_view process_name(Process p) {
  switch (p) {
    case Process::Poisson:
      return "poisson";
    case Process::Gamma:
      return "gamma";
    case Process::Constant:
      return "constant";
  }
  return "poisson";
}

std::optional<Process> parse_process(std::string_view name) {
  // Matches against process_name, so the spellings stand in one place; a new process must join
  // this list to be parsed.
  for (Process p : {Process::Poisson, Process::Gamma, Process::Constant}) {
    if (process_name(p) == name) return p;
  }
  return std::nullopt;
}

std::uint32_t point_seed(std::uint32_t suite_seed, std::uint32_t point_index) {
  return rng::index_mix(point_index, suite_seed);
}

std::vector<Offset> draw_schedule(const ProcessSpec& spec, std::size_t n, std::uint32_t seed) {
  std::vector<Offset> out;
  out.reserve(n);
  rng::Mulberry32 r(seed);
  double at = 0.0;  // seconds; summed in double so rounding does not accumulate
  for (std::size_t i = 0; i < n; ++i) {
    // The first offset takes no draw. Constant at rate 4 gives 0, 250,000,000 and 500,000,000 ns.
    if (i > 0) at += gap_seconds(spec, r);
    out.push_back(Offset(std::llround(at * 1e9)));
  }
  return out;
}

std::optional<double> instants_rate(std::span<const double> instants) {
  if (instants.size() < 2) return std::nullopt;
  const double span = instants.back() - instants.front();
  if (!(span > 0)) return std::nullopt;
  return static_cast<double>(instants.size() - 1) / span;
}

std::optional<double> gap_cv(std::span<const double> instants) {
  if (instants.size() < 3) return std::nullopt;
  const std::size_t n = instants.size() - 1;
  double sum = 0.0;
  for (std::size_t i = 1; i < instants.size(); ++i) sum += instants[i] - instants[i - 1];
  const double mean = sum / static_cast<double>(n);
  if (!(mean > 0)) return std::nullopt;
  double squares = 0.0;
  for (std::size_t i = 1; i < instants.size(); ++i) {
    // For instants 0, 1, 3 the gaps 1 and 2 have mean 1.5 and squares summing to 0.5, so the
    // result is sqrt(0.5 / 1) / 1.5, about 0.47.
    const double d = instants[i] - instants[i - 1] - mean;
    squares += d * d;
  }
  return std::sqrt(squares / static_cast<double>(n - 1)) / mean;
}

std::vector<double> offsets_seconds(std::span<const Offset> offsets) {
  std::vector<double> out;
  out.reserve(offsets.size());
  for (Offset o : offsets) out.push_back(static_cast<double>(o.count()) / 1e9);
  return out;
}

}  // namespace tavrin::arrival
