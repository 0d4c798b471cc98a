#include "power/sampler.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::power {
namespace {

const std::string kFakeLibrary = FAKE_NVML_DIR "/libnvidia-ml.so.1";
const std::string kPartialLibrary = FAKE_NVML_PARTIAL_DIR "/libnvidia-ml.so.1";
constexpr unsigned long long kGiB = 1ull << 30;

// A script file for the stand-in library, named in its environment variable while it lives.
// The name is unique to the process, since test processes run side by side.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& script)
      : path_(testing::TempDir() + "fake_nvml_" + std::to_string(getpid()) + ".json") {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the variable names it.
    std::ofstream(path_) << script;
    setenv("TAVRIN_FAKE_NVML_SCRIPT", path_.c_str(), 1);
  }
  ~ScriptFile() {
    unsetenv("TAVRIN_FAKE_NVML_SCRIPT");
    std::remove(path_.c_str());
  }
  // A copy's destructor would unset the variable and delete the file while the original still
  // relies on them.
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;

 private:
  std::string path_;
};

// The script is read when the sampler initialises the library.
std::unique_ptr<NvmlSampler> open_fake(const std::string& script, std::vector<std::uint32_t> ids,
                                       const std::string& library = kFakeLibrary) {
  // Lives until the return value has been built, which covers initialisation; later reads have to
  // work with the file gone.
  const ScriptFile file(script);
  return NvmlSampler::try_new(std::move(ids), library.c_str());
}

struct Reading {
  std::uint32_t gpu_index;
  std::uint64_t reasons;
  double sm_clock_mhz;
  bool operator==(const Reading&) const = default;
};

// Keeps an absent result apart from an empty list, and turns the readings into a type with the
// equality that EXPECT_EQ needs.
std::optional<std::vector<Reading>> readings_of(const GpuSampler& sampler) {
  const auto got = sampler.throttle();
  if (!got) return std::nullopt;
  std::vector<Reading> out;
  for (const ThrottleReading& r : *got) out.push_back({r.gpu_index, r.reasons, r.sm_clock_mhz});
  return out;
}

// Together 250000 + 100500 mW make 350.5 W, and 1 GiB + 3 GiB make 4.0.
const std::string kTwoGpus = R"({"devices": [
  {"power_mw": 250000, "memory_used_bytes": 1073741824, "throttle_reasons": 4,
   "sm_clock_mhz": 1410},
  {"power_mw": 100500, "memory_used_bytes": 3221225472, "throttle_reasons": 15876,
   "sm_clock_mhz": 1200}]})";

TEST(NvmlSampler, ReadsAndCombinesDevicesAsConfigured) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::uint32_t> ids;
    std::optional<double> watts, vram;
    std::optional<std::vector<Reading>> throttle;
  };
  // Power and memory are all or nothing: one device that is missing or fails its read turns the
  // whole sum into none, since a partial sum would pass for a full one. Throttle readings are kept
  // per device: a failed lookup drops that device, while a failed field read leaves the device in
  // with that field at zero. A power sum of 0 counts as no reading, but a memory sum of 0 is a
  // valid value.
  const std::vector<Case> cases = {
      {"two devices in list order, mask above 0x100 dropped (0x3E04 -> 0x4)",
       kTwoGpus,
       {1, 0},
       350.5,
       4.0,
       std::vector<Reading>{{1, 0x4, 1200.0}, {0, 0x4, 1410.0}}},
      {"empty list", kTwoGpus, {}, std::nullopt, std::nullopt, std::nullopt},
      {"missing second device",
       kTwoGpus,
       {0, 7},
       std::nullopt,
       std::nullopt,
       std::vector<Reading>{{0, 0x4, 1410.0}}},
      {"an index listed twice is read twice",
       kTwoGpus,
       {0, 0},
       500.0,
       2.0,
       std::vector<Reading>{{0, 0x4, 1410.0}, {0, 0x4, 1410.0}}},
      {"all-zero power is none, zero memory is 0",
       R"({"devices": [{"power_mw": 0, "memory_used_bytes": 0}, {}]})",
       {0, 1},
       std::nullopt,
       0.0,
       std::vector<Reading>{{0, 0, 0.0}, {1, 0, 0.0}}},
      {"failing reads: power and memory none, throttle fields zero",
       R"({"devices": [{"power_mw": 9000, "sm_clock_mhz": 900, "throttle_reasons": 1},
                       {"power_mw": 5000, "throttle_reasons": 64, "sm_clock_mhz": 1500,
                        "fail": ["power", "memory", "clock"]},
                       {"power_mw": 7000, "throttle_reasons": 8, "sm_clock_mhz": 1600,
                        "fail": ["throttle"]}]})",
       {0, 1, 2},
       std::nullopt,
       std::nullopt,
       std::vector<Reading>{{0, 0x1, 900.0}, {1, 0x40, 0.0}, {2, 0, 1600.0}}},
      {"a device whose lookup fails is skipped",
       R"({"devices": [{"power_mw": 9000, "fail": ["handle"]}, {"sm_clock_mhz": 1500}]})",
       {0, 1},
       std::nullopt,
       std::nullopt,
       std::vector<Reading>{{1, 0, 1500.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sampler = open_fake(c.script, c.ids);
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(sampler->total_watts(), c.watts);
    EXPECT_EQ(sampler->vram_used_gb(), c.vram);
    EXPECT_EQ(readings_of(*sampler), c.throttle);
  }
}

TEST(NvmlSampler, UnusableLibraryOrFailedInitGivesNone) {
  // The three ways to get null: no library at that path, an initialisation that reports failure,
  // and a script that cannot be parsed.
  EXPECT_EQ(open_fake(kTwoGpus, {0}, FAKE_NVML_DIR "/absent/libnvidia-ml.so.1"), nullptr);
  EXPECT_EQ(open_fake(R"({"init": "fail", "devices": [{}]})", {0}), nullptr);
  EXPECT_EQ(open_fake("not json", {0}), nullptr);
}

TEST(NvmlSampler, FunctionsMissingFromTheLibraryFailLikeErrors) {
  // Opening must succeed although some functions are absent; each gap then shows only in its own
  // reading, memory as none and the clock as 0.
  const auto sampler = open_fake(kTwoGpus, {0}, kPartialLibrary);  // no memory or clock calls
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->total_watts(), 250.0);
  EXPECT_EQ(sampler->vram_used_gb(), std::nullopt);
  EXPECT_EQ(readings_of(*sampler), (std::vector<Reading>{{0, 0x4, 0.0}}));
}

TEST(NvmlSampler, ReadsEachCallAfreshAndShutsDownOnRelease) {
  // Loading the same file again yields the instance the sampler uses, so both see one session
  // counter. This handle also keeps the library mapped after the sampler is gone, when the counter
  // is read once more.
  void* lib = dlopen(kFakeLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  const auto sessions = reinterpret_cast<int (*)()>(dlsym(lib, "tavrin_fake_nvml_sessions"));
  ASSERT_NE(sessions, nullptr);
  {
    const auto sampler = open_fake(R"({"devices": [{"power_mw": [100000, 200000]}]})", {0});
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(sampler->total_watts(), 100.0);
    EXPECT_EQ(sampler->total_watts(), 200.0);
    EXPECT_EQ(sampler->total_watts(), 100.0);
  }
  // The sampler was destroyed at the end of the block, which must have closed its session.
  EXPECT_EQ(sessions(), 0);
  dlclose(lib);
}

std::string run_child(const std::string& library_dir, const std::string& args) {
  // A separate process is needed because the loader takes LD_LIBRARY_PATH from the environment at
  // program start; setting it in this process would come too late.
  const std::string command = "LD_LIBRARY_PATH='" + library_dir + "' '" SAMPLER_CHILD "' " + args;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

TEST(NvmlSampler, FindsTheLibraryByItsNameOnTheLoaderPath) {
  {
    // The child inherits the variable, so the script has to outlive run_child, which returns only
    // after the child's output ends.
    const ScriptFile file(kTwoGpus);
    EXPECT_EQ(run_child(FAKE_NVML_DIR, "0 1"), "watts=350.500000 vram=4.000000 throttle=2\n");
  }
  // Without a script: the simulated GPU.
  EXPECT_EQ(run_child(FAKE_NVML_DIR, "0 1").substr(0, 30), "watts=none vram=none throttle=");
  // Index 0 alone has a power reading, whereas the pair above gives none: the all-or-nothing rule
  // again, now for index 1.
  EXPECT_NE(run_child(FAKE_NVML_DIR, "0").find("watts=287.500000"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::power
