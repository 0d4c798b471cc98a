// GPU samplers: instantaneous board power, memory in use, and per-device throttle state.
// Every reading is optional; an unreadable value is none, never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "power/throttle.h"

namespace tavrin::power {

// Shared between the run driver and the monitor's thread; callable from any thread.
// Implementations keep no mutable state and never throw.
class GpuSampler {
 public:
  virtual ~GpuSampler() = default;
  // Total board power of all configured GPUs, watts.
  virtual std::optional<double> total_watts() const = 0;
  // One reading per GPU that could be looked up, in configured order.
  virtual std::optional<std::vector<ThrottleReading>> throttle() const = 0;
  // Total device memory in use on all configured GPUs, GiB (2^30 bytes).
  virtual std::optional<double> vram_used_gb() const = 0;
};

// Stands in when NVML cannot be used: every reading is none.
class NullSampler final : public GpuSampler {
 public:
  std::optional<double> total_watts() const override { return std::nullopt; }
  std::optional<std::vector<ThrottleReading>> throttle() const override { return std::nullopt; }
  std::optional<double> vram_used_gb() const override { return std::nullopt; }
};

// The library opened by the run: the driver's management library, found by the dynamic loader.
inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

struct NvmlApi;  // the library's resolved entry points

// Reads NVML through a library loaded at run time; one initialised session per sampler, shut
// down on destruction. Every call looks each device up again by index (no cached handles).
//   total_watts   sum of power over the devices; none if any lookup or read fails, or if 0
//   vram_used_gb  sum of memory "used" over the devices; none if any lookup or read fails
//   throttle      per device: reasons AND 0x1FF (0 if unreadable), SM clock MHz (0.0 if
//                 unreadable); a device whose lookup fails is skipped; none if none is left
// An empty device list gives none everywhere. A function missing from the library fails the
// calls that need it in the same way.
class NvmlSampler final : public GpuSampler {
 public:
  // Opens `library` and initialises NVML; null when either fails (nothing is reported).
  // The indices are not validated: they are the job's GPU list, order and duplicates kept.
  static std::unique_ptr<NvmlSampler> try_new(std::vector<std::uint32_t> gpu_ids,
                                              const char* library = kNvmlLibrary);
  ~NvmlSampler() override;
  NvmlSampler(const NvmlSampler&) = delete;
  NvmlSampler& operator=(const NvmlSampler&) = delete;

  std::optional<double> total_watts() const override;
  std::optional<std::vector<ThrottleReading>> throttle() const override;
  std::optional<double> vram_used_gb() const override;

 private:
  NvmlSampler(void* library, std::unique_ptr<const NvmlApi> api,
              std::vector<std::uint32_t> gpu_ids);

  void* library_;  // dlopen handle
  std::unique_ptr<const NvmlApi> api_;
  std::vector<std::uint32_t> gpu_ids_;
};

}  // namespace tavrin::power
