/*
 * Loads the NVML library at run time and reads power, memory and throttle state from it for a
 * fixed list of GPU indices. try_new fills a table of function pointers and starts the session,
 * the reading methods work through that table, and the destructor ends the session before
 * unloading the library. The two totals share sum_over, which gives up on the first failure,
 * because a partial sum would look like a real but lower total. Throttle state is per device, so
 * there a failed lookup drops only that device.
 */
#include <dlfcn.h>

#include <cmath>

#include "power/nvml_abi.h"
#include "power/sampler.h"

namespace tavrin::power {

// A null pointer is a function the library does not provide.
struct NvmlApi {
  nvml::InitFn init = nullptr;
  nvml::ShutdownFn shutdown = nullptr;
  nvml::GetHandleByIndexFn handle_by_index = nullptr;
  nvml::GetPowerUsageFn power_usage = nullptr;
  nvml::GetMemoryInfoFn memory_info = nullptr;
  nvml::GetThrottleReasonsFn throttle_reasons = nullptr;
  nvml::GetClockInfoFn clock_info = nullptr;
};

namespace {

// Keeps the low nine bits of the reasons word: 0x204 becomes 0x004.
constexpr unsigned long long kThrottleMask = 0x1FF;

template <class Fn>
Fn resolve(void* library, const char* name) {
  // dlsym gives null for a missing symbol, and that null stays in the table for the callers to
  // test.
  return reinterpret_cast<Fn>(dlsym(library, name));
}

std::optional<nvml::Device> device(const NvmlApi& api, std::uint32_t index) {
  nvml::Device dev = nullptr;
  if (api.handle_by_index == nullptr || api.handle_by_index(index, &dev) != nvml::kSuccess) {
    return std::nullopt;
  }
  return dev;
}

std::optional<double> watts(const NvmlApi& api, nvml::Device dev) {
  unsigned int mw = 0;
  if (api.power_usage == nullptr || api.power_usage(dev, &mw) != nvml::kSuccess) {
    return std::nullopt;
  }
  return static_cast<double>(mw) / 1000.0;
}

std::optional<double> used_gib(const NvmlApi& api, nvml::Device dev) {
  nvml::MemoryV2 memory{};
  // NVML reads the version field to learn which struct layout the caller passes, so it must be set
  // before the call.
  memory.version = nvml::kMemoryV2Version;
  if (api.memory_info == nullptr || api.memory_info(dev, &memory) != nvml::kSuccess) {
    return std::nullopt;
  }
  // Divides by 2^30 exactly by shifting the exponent: 25769803776 bytes give 24.0.
  return std::ldexp(static_cast<double>(memory.used), -30);
}

// The two reads are independent: if one fails, its field keeps the default 0 and the other is
// still reported.
ThrottleReading throttle_of(const NvmlApi& api, nvml::Device dev, std::uint32_t index) {
  ThrottleReading reading;
  reading.gpu_index = index;
  unsigned long long reasons = 0;
  if (api.throttle_reasons != nullptr && api.throttle_reasons(dev, &reasons) == nvml::kSuccess) {
    reading.reasons = reasons & kThrottleMask;
  }
  unsigned int mhz = 0;
  if (api.clock_info != nullptr && api.clock_info(dev, nvml::kClockSm, &mhz) == nvml::kSuccess) {
    reading.sm_clock_mhz = static_cast<double>(mhz);
  }
  return reading;
}

// Sums `read` over the devices in order; none as soon as one lookup or read fails.
template <class Read>
std::optional<double> sum_over(const NvmlApi& api, const std::vector<std::uint32_t>& ids,
                               Read read) {
  // Without this check an empty list would report a total of 0.0 as if it had been measured.
  if (ids.empty()) return std::nullopt;
  double total = 0.0;
  for (std::uint32_t index : ids) {
    const std::optional<nvml::Device> dev = device(api, index);
    if (!dev) return std::nullopt;
    const std::optional<double> value = read(api, *dev);
    if (!value) return std::nullopt;
    // An index listed twice is looked up and added twice.
    total += *value;
  }
  return total;
}

}  // namespace

std::unique_ptr<NvmlSampler> NvmlSampler::try_new(std::vector<std::uint32_t> gpu_ids,
                                                  const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto api = std::make_unique<NvmlApi>();
  api->init = resolve<nvml::InitFn>(handle, nvml::kInitName);
  api->shutdown = resolve<nvml::ShutdownFn>(handle, nvml::kShutdownName);
  api->handle_by_index = resolve<nvml::GetHandleByIndexFn>(handle, nvml::kGetHandleByIndexName);
  api->power_usage = resolve<nvml::GetPowerUsageFn>(handle, nvml::kGetPowerUsageName);
  api->memory_info = resolve<nvml::GetMemoryInfoFn>(handle, nvml::kGetMemoryInfoName);
  api->throttle_reasons =
      resolve<nvml::GetThrottleReasonsFn>(handle, nvml::kGetThrottleReasonsName);
  api->clock_info = resolve<nvml::GetClockInfoFn>(handle, nvml::kGetClockInfoName);
  // Only init is required here; any other missing function just makes its own readings fail. When
  // init fails, no session exists to shut down, so the handle is simply closed.
  if (api->init == nullptr || api->init() != nvml::kSuccess) {
    dlclose(handle);
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<NvmlSampler>(new NvmlSampler(handle, std::move(api), std::move(gpu_ids)));
}

NvmlSampler::NvmlSampler(void* library, std::unique_ptr<const NvmlApi> api,
                         std::vector<std::uint32_t> gpu_ids)
    : library_(library), api_(std::move(api)), gpu_ids_(std::move(gpu_ids)) {}

NvmlSampler::~NvmlSampler() {
  // The pointers in the table lead into the loaded library, so shutdown must run before dlclose.
  if (api_->shutdown != nullptr) api_->shutdown();
  dlclose(library_);
}

std::optional<double> NvmlSampler::total_watts() const {
  const std::optional<double> total = sum_over(*api_, gpu_ids_, watts);
  // A sum of zero counts as unreadable and not as a measurement.
  if (!total || !(*total > 0.0)) return std::nullopt;
  return total;
}

std::optional<double> NvmlSampler::vram_used_gb() const {
  return sum_over(*api_, gpu_ids_, used_gib);
}

std::optional<std::vector<ThrottleReading>> NvmlSampler::throttle() const {
  std::vector<ThrottleReading> readings;
  for (std::uint32_t index : gpu_ids_) {
    const std::optional<nvml::Device> dev = device(*api_, index);
    if (dev) readings.push_back(throttle_of(*api_, *dev, index));
  }
  if (readings.empty()) return std::nullopt;
  return readings;
}

}  // namespace tavrin::power
