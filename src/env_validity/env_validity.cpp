/*
 * Turns the evidence of a run into a list of warning codes, and separately into a JSON summary of
 * the same evidence. The summary copies the codes its caller passes and does not decide them
 * again, so the caller should pass the list decided from the same evidence. Absent fields raise no
 * warning. Both functions only read their arguments and keep no state between calls.
 */
#include "env_validity/env_validity.h"

#include <algorithm>
#include <cmath>

namespace tavrin::env_validity {

using jsonval::int_or_null;
using jsonval::Json;

namespace {

constexpr double kClockBucketFraction = 0.95;
constexpr std::size_t kClockBelowBucketMinReadings = 2;
constexpr std::uint32_t kPcieMinHealthyGen = 3;
constexpr std::uint32_t kPcieMinHealthyWidth = 8;
constexpr double kPcieMinBandwidthGbps = 5.0;

// Present, not zero and below `floor`: 0 means "not declared" and never warns.
bool declared_below(const std::optional<std::uint32_t>& v, std::uint32_t floor) {
  // With a floor of 3, the values 1 and 2 warn, while 0, 3 and an absent value do not.
  return v && *v >= 1 && *v < floor;
}

// NaN compares false here, so it counts as not positive, like an absent value.
bool positive(const std::optional<double>& v) {
  return v && *v > 0.0;
}

// "clock_below_bucket" needs two throttled readings clocked below 95 % of the locked clock;
// a reading whose clock could not be read (0) never counts.
std::string thermal_code(const EnvEvidence& e) {
  // Without a locked clock there is no bucket to compare with, so only the general code is left.
  if (!positive(e.locked_clock_mhz)) return "thermal_throttle";
  // A locked clock of 2000 MHz puts the bucket near 1900: a throttled reading at 1850 counts, one
  // at 1950 does not.
  const double bucket = kClockBucketFraction * *e.locked_clock_mhz;
  const auto below = std::count_if(
      e.throttle_readings.begin(), e.throttle_readings.end(), [&](const power::ThrottleReading& r) {
        // A low clock alone proves nothing, so the reading must also carry a thermal reason.
        return thermally_throttled(r) && r.sm_clock_mhz > 0.0 && r.sm_clock_mhz < bucket;
      });
  return static_cast<std::size_t>(below) >= kClockBelowBucketMinReadings ? "clock_below_bucket"
                                                                         : "thermal_throttle";
}

bool any_thermal(const EnvEvidence& e) {
  return std::any_of(e.throttle_readings.begin(), e.throttle_readings.end(), thermally_throttled);
}

}  // namespace

std::vector<std::string> decide_env_warnings(const EnvEvidence& e) {
  std::vector<std::string> out;
  // thermal_code returns a code whatever the readings say, so it may run only once a throttled
  // reading is known to exist.
  if (any_thermal(e)) out.push_back(thermal_code(e));
  if (e.pcie_new_errors && *e.pcie_new_errors != 0) out.emplace_back("pcie_errors");
  const bool bandwidth_low = e.pcie_bandwidth_gbps && *e.pcie_bandwidth_gbps > 0.0 &&
                             *e.pcie_bandwidth_gbps < kPcieMinBandwidthGbps;
  // Generation, width and bandwidth share one code, so a link that fails all three is still
  // reported once.
  if (declared_below(e.pcie_min_gen, kPcieMinHealthyGen) ||
      declared_below(e.pcie_min_width, kPcieMinHealthyWidth) || bandwidth_low) {
    out.emplace_back("pcie_bandwidth_low");
  }
  if (declared_below(e.cpu_physical_cores, kCpuFloor)) out.emplace_back("cpu_below_floor");
  if (e.short_stop_requests && *e.short_stop_requests != 0) {
    out.emplace_back("output_length_not_imposed");
  }
  return out;
}

Json summarize_env_warnings(const EnvEvidence& e, std::span<const std::string> warnings) {
  std::optional<double> clock_floor;
  if (positive(e.locked_clock_mhz)) {
    // Rounded for the summary only: 1755 MHz gives 1667 here, while thermal_code compares with the
    // unrounded 1667.25.
    clock_floor = std::round(kClockBucketFraction * *e.locked_clock_mhz);
  }
  std::optional<double> min_sm_clock;
  // The minimum covers readings that were not throttled too, so it can lie under the floor without
  // a "clock_below_bucket" warning. It stays absent when no reading has a clock above 0.
  for (const auto& r : e.throttle_readings) {
    if (r.sm_clock_mhz > 0.0 && (!min_sm_clock || r.sm_clock_mhz < *min_sm_clock)) {
      min_sm_clock = r.sm_clock_mhz;
    }
  }
  Json out = Json::object();
  out["clock_floor_mhz"] = jsonval::opt_num(clock_floor);
  out["cpu_floor"] = kCpuFloor;
  out["cpu_physical_cores"] = int_or_null(e.cpu_physical_cores);
  out["min_sm_clock_mhz"] = jsonval::opt_num(min_sm_clock);
  out["pcie_bandwidth_gbps"] = jsonval::opt_num(e.pcie_bandwidth_gbps);
  out["pcie_min_gen"] = int_or_null(e.pcie_min_gen);
  out["pcie_min_width"] = int_or_null(e.pcie_min_width);
  out["pcie_new_errors"] = int_or_null(e.pcie_new_errors);
  out["samples"] = e.throttle_readings.size();
  out["short_stop_requests"] = int_or_null(e.short_stop_requests);
  out["thermal_throttled"] = any_thermal(e);
  out["warnings"] = Json::array();
  for (const auto& w : warnings) out["warnings"].push_back(w);
  return out;
}

}  // namespace tavrin::env_validity
