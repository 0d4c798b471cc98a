// The part of the NVIDIA Management Library's C interface that the GPU samplers call: the
// function signatures, the opaque device handle, the version-2 memory record and the constants.
// Shared by the sampler (which resolves these at run time) and the stand-in library.
#pragma once

namespace tavrin::power::nvml {

// Result code of every call; 0 is success, anything else a failure.
using Return = int;
inline constexpr Return kSuccess = 0;
inline constexpr Return kErrorUninitialized = 1;
inline constexpr Return kErrorInvalidArgument = 2;
inline constexpr Return kErrorNotSupported = 3;
inline constexpr Return kErrorDriverNotLoaded = 9;

// Opaque per-device handle owned by the library.
struct DeviceOpaque;
using Device = DeviceOpaque*;

// Memory information, structure version 2. Sizes in bytes.
struct MemoryV2 {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
inline constexpr unsigned int kMemoryV2Version =
    static_cast<unsigned int>(sizeof(MemoryV2)) | (2u << 24);

using ClockType = int;
inline constexpr ClockType kClockSm = 1;

extern "C" {
using InitFn = Return (*)();
using ShutdownFn = Return (*)();
using GetHandleByIndexFn = Return (*)(unsigned int index, Device* device);
using GetPowerUsageFn = Return (*)(Device device, unsigned int* milliwatts);
using GetMemoryInfoFn = Return (*)(Device device, MemoryV2* memory);
using GetThrottleReasonsFn = Return (*)(Device device, unsigned long long* reasons);
using GetClockInfoFn = Return (*)(Device device, ClockType type, unsigned int* mhz);

}  // extern "C"

// The exported symbol names, one per signature above.
inline constexpr const char* kInitName = "nvmlInit_v2";
inline constexpr const char* kShutdownName = "nvmlShutdown";
inline constexpr const char* kGetHandleByIndexName = "nvmlDeviceGetHandleByIndex_v2";
inline constexpr const char* kGetPowerUsageName = "nvmlDeviceGetPowerUsage";
inline constexpr const char* kGetMemoryInfoName = "nvmlDeviceGetMemoryInfo_v2";
inline constexpr const char* kGetThrottleReasonsName = "nvmlDeviceGetCurrentClocksThrottleReasons";
inline constexpr const char* kGetClockInfoName = "nvmlDeviceGetClockInfo";

}  // namespace tavrin::power::nvml
