// Whether the machine ran as the job declared: clocks not throttled, enough CPU cores, a
// healthy PCIe link, output lengths honoured by the engine. Warnings travel with the result;
// they never invalidate a run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jsonval/jsonval.h"
#include "power/throttle.h"

namespace tavrin::env_validity {

// The facts the warnings are decided from: the job's declared environment, the points'
// short stops and every throttle reading the run monitor recorded.
struct EnvEvidence {
  std::optional<double> locked_clock_mhz;
  std::optional<double> pcie_bandwidth_gbps;
  std::optional<std::uint32_t> cpu_physical_cores;
  std::optional<std::uint32_t> pcie_new_errors;
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<std::uint64_t> short_stop_requests;  // absent when no point was measured
  std::vector<power::ThrottleReading> throttle_readings;
};

// NVML hardware slowdown, software thermal, hardware thermal and power brake bits.
inline constexpr std::uint64_t kThermalThrottleMask = 0xE8;
inline constexpr std::uint32_t kCpuFloor = 4;

inline bool thermally_throttled(const power::ThrottleReading& r) {
  return (r.reasons & kThermalThrottleMask) != 0;
}

// Warning codes in fixed order: "thermal_throttle" or "clock_below_bucket", "pcie_errors",
// "pcie_bandwidth_low", "cpu_below_floor", "output_length_not_imposed".
std::vector<std::string> decide_env_warnings(const EnvEvidence& evidence);

// The 12-key summary object of the evidence and the given warnings.
jsonval::Json summarize_env_warnings(const EnvEvidence& evidence,
                                     std::span<const std::string> warnings);

}  // namespace tavrin::env_validity
