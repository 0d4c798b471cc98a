// Open-loop arrivals: the instants at which a rate point sends its requests. Pure, seeded
// arithmetic: the same process, rate, count and seed always give the same instants.
//
// A schedule is a list of offsets from the point's first instant, ascending, the first one 0.
// It may come from an arrival process (draw_schedule) or from anywhere else (a recorded trace):
// the point runner takes any such list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrin::arrival {

// How the gaps between arrivals are drawn.
enum class Process : std::uint8_t {
  Poisson = 0,   // "poisson": exponential gaps, coefficient of variation 1
  Gamma = 1,     // "gamma": gamma gaps of shape k, coefficient of variation 1/sqrt(k)
  Constant = 2,  // "constant": every gap 1/rate
};
std::string_view process_name(Process p);
std::optional<Process> parse_process(std::string_view name);  // exact, case-sensitive

struct ProcessSpec {
  Process process = Process::Poisson;
  double rate = 1.0;        // requests per second, > 0
  double burstiness = 1.0;  // gamma shape k > 0; 1 is Poisson (read only for Gamma)
};

using Offset = std::chrono::nanoseconds;

// The seed of the schedule of a run's `point_index`-th rate point.
std::uint32_t point_seed(std::uint32_t suite_seed, std::uint32_t point_index);

// `n` instants of the process: offset 0, then each one gap after the previous one. Gaps have
// mean 1/rate; they are drawn from a mulberry32 stream of `seed` (none for Constant).
std::vector<Offset> draw_schedule(const ProcessSpec& spec, std::size_t n, std::uint32_t seed);

// The rate of a list of ascending instants (any unit; per that unit): (n - 1) / (last - first).
// None with fewer than two instants or a zero span.
std::optional<double> instants_rate(std::span<const double> instants);

// The sample coefficient of variation of the gaps between ascending instants: their standard
// deviation (n - 1 in the denominator) over their mean. None with fewer than two gaps or a
// zero mean.
std::optional<double> gap_cv(std::span<const double> instants);

// The offsets in seconds.
std::vector<double> offsets_seconds(std::span<const Offset> offsets);

}  // namespace tavrin::arrival
