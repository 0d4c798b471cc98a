// A stand-in for the GPU management library: exports the seven functions the samplers call and
// answers them from a script, so the samplers can be exercised on machines without a GPU.
//
// The script is the JSON file named by TAVRIN_FAKE_NVML_SCRIPT, read at every first nvmlInit_v2:
//   {"init": "ok" | "fail", "init_delay_ms": 0,
//    "devices": [{"power_mw": 250000, "memory_used_bytes": 1073741824,
//                 "throttle_reasons": 4, "sm_clock_mhz": 1410,
//                 "fail": ["handle", "power", "memory", "throttle", "clock"]}]}
// Each number may be an array instead, read one element per call, cyclically. A missing number
// reads as 0; "fail" lists the calls that fail on that device. Indices past the list fail the
// handle lookup. "init_delay_ms" makes every first nvmlInit_v2 take that long, as loading the
// real library can on a GPU host. Without the variable the library presents one simulated GPU whose readings move.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "power/nvml_abi.h"

namespace nvml = tavrin::power::nvml;
using nlohmann::json;

// A cyclic series of readings, advanced once per call.
struct Series {
  std::vector<unsigned long long> values{0};
  std::size_t calls = 0;
  unsigned long long next() { return values[calls++ % values.size()]; }
};

struct tavrin::power::nvml::DeviceOpaque {
  Series power_mw, memory_used, throttle_reasons, sm_clock_mhz;
  unsigned long long memory_total = 0;
  std::vector<std::string> fail;
  bool fails(const std::string& call) const {
    for (const auto& f : fail) {
      if (f == call) return true;
    }
    return false;
  }
};

namespace {

constexpr nvml::Return kErrorUnknown = 999;

// One simulated 80 GiB GPU under load: power and memory drift, a power cap now and then.
constexpr const char* kSimulatedGpu = R"({"devices": [{
  "power_mw": [287500, 301250, 312000, 296400, 305800, 318300, 309100, 299700],
  "memory_used_bytes": [70866960384, 71403831296, 71940702208, 71672266752],
  "memory_total_bytes": 85899345920,
  "throttle_reasons": [0, 0, 0, 4, 0, 0, 0, 0],
  "sm_clock_mhz": [1980, 1980, 1965, 1905, 1980, 1950, 1980, 1980]}]})";

struct State {
  std::mutex mutex;
  int sessions = 0;
  bool init_fails = false;
  unsigned init_delay_ms = 0;
  std::vector<std::unique_ptr<nvml::DeviceOpaque>> devices;
};

State& state() {
  static State s;
  return s;
}

Series series(const json& device, const char* key) {
  Series s;
  const auto it = device.find(key);
  if (it == device.end()) return s;
  if (it->is_array() && !it->empty()) {
    s.values = it->get<std::vector<unsigned long long>>();
  } else if (!it->is_array()) {
    s.values = {it->get<unsigned long long>()};
  }
  return s;
}

json read_script() {
  const char* path = std::getenv("TAVRIN_FAKE_NVML_SCRIPT");
  if (path == nullptr || *path == '\0') return json::parse(kSimulatedGpu);
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return json::parse(in);
}

// Replaces the devices from the script; false when the script is unusable.
bool load(State& s) {
  try {
    const json script = read_script();
    s.init_fails = script.value("init", std::string("ok")) != "ok";
    s.init_delay_ms = script.value("init_delay_ms", 0u);
    s.devices.clear();
    for (const json& d : script.value("devices", json::array())) {
      auto dev = std::make_unique<nvml::DeviceOpaque>();
      dev->power_mw = series(d, "power_mw");
      dev->memory_used = series(d, "memory_used_bytes");
      dev->throttle_reasons = series(d, "throttle_reasons");
      dev->sm_clock_mhz = series(d, "sm_clock_mhz");
      dev->memory_total = d.value("memory_total_bytes", 0ull);
      dev->fail = d.value("fail", std::vector<std::string>{});
      s.devices.push_back(std::move(dev));
    }
    return true;
  } catch (const std::exception& e) {
    std::cerr << "fake nvml: unusable script: " << e.what() << "\n";
    return false;
  }
}

// Runs `read` on a device of a live session unless the script makes `call` fail there.
template <class Read>
nvml::Return with_device(nvml::Device dev, const char* call, Read read) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sessions == 0) return nvml::kErrorUninitialized;
  if (dev == nullptr) return nvml::kErrorInvalidArgument;
  if (dev->fails(call)) return nvml::kErrorNotSupported;
  read(*dev);
  return nvml::kSuccess;
}

}  // namespace

#define FAKE_NVML_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_NVML_EXPORT nvml::Return nvmlInit_v2() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sessions == 0) {
    if (!load(s)) return kErrorUnknown;
    std::this_thread::sleep_for(std::chrono::milliseconds(s.init_delay_ms));
  }
  if (s.init_fails) return nvml::kErrorDriverNotLoaded;
  ++s.sessions;
  return nvml::kSuccess;
}

FAKE_NVML_EXPORT nvml::Return nvmlShutdown() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sessions == 0) return nvml::kErrorUninitialized;
  --s.sessions;
  return nvml::kSuccess;
}

FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetHandleByIndex_v2(unsigned int index,
                                                            nvml::Device* device) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sessions == 0) return nvml::kErrorUninitialized;
  if (device == nullptr || index >= s.devices.size() || s.devices[index]->fails("handle")) {
    return nvml::kErrorInvalidArgument;
  }
  *device = s.devices[index].get();
  return nvml::kSuccess;
}

FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetPowerUsage(nvml::Device device, unsigned int* mw) {
  return with_device(device, "power", [&](nvml::DeviceOpaque& d) {
    *mw = static_cast<unsigned int>(d.power_mw.next());
  });
}

#ifndef FAKE_NVML_PARTIAL
FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetMemoryInfo_v2(nvml::Device device,
                                                         nvml::MemoryV2* memory) {
  if (memory == nullptr || memory->version != nvml::kMemoryV2Version) {
    return nvml::kErrorInvalidArgument;
  }
  return with_device(device, "memory", [&](nvml::DeviceOpaque& d) {
    memory->used = d.memory_used.next();
    memory->total = d.memory_total > memory->used ? d.memory_total : memory->used;
    memory->reserved = 0;
    memory->free = memory->total - memory->used;
  });
}
#endif

FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetCurrentClocksThrottleReasons(
    nvml::Device device, unsigned long long* reasons) {
  return with_device(device, "throttle",
                     [&](nvml::DeviceOpaque& d) { *reasons = d.throttle_reasons.next(); });
}

#ifndef FAKE_NVML_PARTIAL
FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetClockInfo(nvml::Device device, nvml::ClockType type,
                                                     unsigned int* mhz) {
  if (type != nvml::kClockSm) return nvml::kErrorInvalidArgument;
  return with_device(device, "clock", [&](nvml::DeviceOpaque& d) {
    *mhz = static_cast<unsigned int>(d.sm_clock_mhz.next());
  });
}
#endif

// Not part of the real library: the number of sessions initialised and not yet shut down.
FAKE_NVML_EXPORT int tavrin_fake_nvml_sessions() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.sessions;
}
