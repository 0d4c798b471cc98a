#include "env_validity/env_validity.h"

#include <gtest/gtest.h>

namespace tavrin::env_validity {
namespace {

using power::ThrottleReading;
using Warnings = std::vector<std::string>;

ThrottleReading reading(std::uint64_t reasons, double sm_clock_mhz) {
  return ThrottleReading{reasons, sm_clock_mhz, 0};
}

TEST(DecideEnvWarnings, Throttling) {
  struct Case {
    const char* label;
    std::optional<double> locked;
    std::vector<ThrottleReading> readings;
    Warnings want;
  } cases[] = {
      {"no readings", 1980.0, {}, {}},
      {"power cap and idle do not count", 1980.0, {reading(0x04, 900), reading(0x01, 900)}, {}},
      {"one slow throttled reading",
       1980.0,
       {reading(0x20, 1400), reading(0x00, 1400)},
       {"thermal_throttle"}},
      {"two slow throttled readings",
       1980.0,
       {reading(0x40, 1400), reading(0x08, 1400)},
       {"clock_below_bucket"}},
      {"slow but unthrottled readings do not count",
       1980.0,
       {reading(0x80, 1400), reading(0x04, 1400), reading(0x00, 1000)},
       {"thermal_throttle"}},
      {"unreadable clock never counts",
       1980.0,
       {reading(0x20, 0.0), reading(0x20, 0.0)},
       {"thermal_throttle"}},
      {"at the bucket is not below",
       1000.0,
       {reading(0x20, 950.0), reading(0x20, 950.0)},
       {"thermal_throttle"}},
      {"no locked clock",
       std::nullopt,
       {reading(0x20, 100), reading(0x20, 100)},
       {"thermal_throttle"}},
      {"locked clock 0", 0.0, {reading(0x20, 100), reading(0x20, 100)}, {"thermal_throttle"}},
  };
  for (const auto& k : cases) {
    EnvEvidence e;
    e.locked_clock_mhz = k.locked;
    e.throttle_readings = k.readings;
    EXPECT_EQ(decide_env_warnings(e), k.want) << k.label;
  }
}

TEST(DecideEnvWarnings, DeclaredFacts) {
  using Set = void (*)(EnvEvidence&);
  struct Case {
    const char* label;
    Set set;
    Warnings want;
  } cases[] = {
      {"nothing declared", [](EnvEvidence&) {}, {}},
      {"zeros declare nothing",
       [](EnvEvidence& e) {
         e.locked_clock_mhz = e.pcie_bandwidth_gbps = 0.0;
         e.cpu_physical_cores = e.pcie_new_errors = e.pcie_min_gen = e.pcie_min_width = 0u;
         e.short_stop_requests = 0u;
       },
       {}},
      {"healthy",
       [](EnvEvidence& e) {
         e.pcie_bandwidth_gbps = 25.0;
         e.cpu_physical_cores = 16u;
         e.pcie_min_gen = 4u;
         e.pcie_min_width = 16u;
       },
       {}},
      {"new PCIe errors", [](EnvEvidence& e) { e.pcie_new_errors = 2u; }, {"pcie_errors"}},
      {"gen 2", [](EnvEvidence& e) { e.pcie_min_gen = 2u; }, {"pcie_bandwidth_low"}},
      {"width 7", [](EnvEvidence& e) { e.pcie_min_width = 7u; }, {"pcie_bandwidth_low"}},
      {"gen 3 x16 at 4.9 GB/s",
       [](EnvEvidence& e) {
         e.pcie_min_gen = 3u;
         e.pcie_min_width = 16u;
         e.pcie_bandwidth_gbps = 4.9;
       },
       {"pcie_bandwidth_low"}},
      {"5.0 GB/s is enough", [](EnvEvidence& e) { e.pcie_bandwidth_gbps = 5.0; }, {}},
      {"3 cores", [](EnvEvidence& e) { e.cpu_physical_cores = 3u; }, {"cpu_below_floor"}},
      {"4 cores", [](EnvEvidence& e) { e.cpu_physical_cores = 4u; }, {}},
      {"short stops",
       [](EnvEvidence& e) { e.short_stop_requests = 3u; },
       {"output_length_not_imposed"}},
      {"all, in order",
       [](EnvEvidence& e) {
         e.locked_clock_mhz = 1980.0;
         e.throttle_readings = {reading(0x08, 1000), reading(0x08, 1000)};
         e.pcie_new_errors = e.pcie_min_gen = 1u;
         e.cpu_physical_cores = 1u;
         e.short_stop_requests = 1u;
       },
       {"clock_below_bucket", "pcie_errors", "pcie_bandwidth_low", "cpu_below_floor",
        "output_length_not_imposed"}},
  };
  for (const auto& k : cases) {
    EnvEvidence e;
    k.set(e);
    EXPECT_EQ(decide_env_warnings(e), k.want) << k.label;
  }
}

TEST(SummarizeEnvWarnings, AllKeys) {
  EnvEvidence e;
  e.locked_clock_mhz = 1410.0;  // 1339.5 rounds half away from zero
  e.pcie_bandwidth_gbps = 24.5;
  e.cpu_physical_cores = 3;
  e.pcie_new_errors = 0;
  e.pcie_min_gen = 4;
  e.pcie_min_width = 16;
  e.short_stop_requests = 2;
  e.throttle_readings = {reading(0x00, 1410.0), reading(0x20, 1305.5), reading(0x04, 0.0)};
  const Warnings w = decide_env_warnings(e);
  EXPECT_EQ(jsonval::dump_compact(summarize_env_warnings(e, w)),
            R"({"clock_floor_mhz":1340.0,"cpu_floor":4,"cpu_physical_cores":3,)"
            R"("min_sm_clock_mhz":1305.5,"pcie_bandwidth_gbps":24.5,"pcie_min_gen":4,)"
            R"("pcie_min_width":16,"pcie_new_errors":0,"samples":3,"short_stop_requests":2,)"
            R"("thermal_throttled":true,)"
            R"("warnings":["thermal_throttle","cpu_below_floor","output_length_not_imposed"]})");
}

TEST(SummarizeEnvWarnings, NothingKnown) {
  EXPECT_EQ(jsonval::dump_compact(summarize_env_warnings(EnvEvidence{}, {})),
            R"({"clock_floor_mhz":null,"cpu_floor":4,"cpu_physical_cores":null,)"
            R"("min_sm_clock_mhz":null,"pcie_bandwidth_gbps":null,"pcie_min_gen":null,)"
            R"("pcie_min_width":null,"pcie_new_errors":null,"samples":0,)"
            R"("short_stop_requests":null,"thermal_throttled":false,"warnings":[]})");
}

}  // namespace
}  // namespace tavrin::env_validity
