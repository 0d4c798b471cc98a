// Opens the GPU library by its real name and prints one line of readings:
//   "watts=<v|none> vram=<v|none> throttle=<count|none>", or "unavailable".
// Arguments: the device indices.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "power/sampler.h"

namespace {

std::string text(std::optional<double> v) {
  return v ? std::to_string(*v) : "none";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> ids;
  for (int i = 1; i < argc; ++i) ids.push_back(static_cast<std::uint32_t>(std::atoi(argv[i])));
  const auto sampler = tavrin::power::NvmlSampler::try_new(ids);
  if (!sampler) {
    std::puts("unavailable");
    return 0;
  }
  const auto readings = sampler->throttle();
  std::printf("watts=%s vram=%s throttle=%s\n", text(sampler->total_watts()).c_str(),
              text(sampler->vram_used_gb()).c_str(),
              readings ? std::to_string(readings->size()).c_str() : "none");
  return 0;
}
