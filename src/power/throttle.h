// One GPU's throttle state at one instant.
#pragma once

#include <cstdint>

namespace tavrin::power {

struct ThrottleReading {
  std::uint64_t reasons = 0;   // NVML clocks-throttle reasons AND 0x1FF; 0 when unreadable
  double sm_clock_mhz = 0.0;   // current SM clock, MHz; 0.0 when unreadable
  std::uint32_t gpu_index = 0; // NVML device index, as listed in the job
};

}  // namespace tavrin::power
