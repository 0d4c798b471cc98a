// Deterministic choices of the suite: session tags for expanded prompts and log-normal
// output lengths. Both depend only on their arguments, so two runs with the same inputs
// send byte-identical requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "suite/v2/suite.h"

namespace tavrin::suite::v2::rng {

inline constexpr std::uint32_t kTagMultiplier = 0x9E3779B1u;
inline constexpr std::uint32_t kMulberryIncrement = 0x6D2B79F5u;

// ((index + 1) * 0x9E3779B1) XOR seed, wrapping modulo 2^32. Shared by the session tags and
// the per-image seeds of the vision profile.
constexpr std::uint32_t index_mix(std::uint32_t index, std::uint32_t seed) {
  return static_cast<std::uint32_t>((index + 1u) * kTagMultiplier) ^ seed;
}

// index_mix(index, seed) in base 36 ("0-9a-z"), most significant digit first, no leading
// zeros ("0" for zero); at most seven characters.
std::string session_tag(std::uint32_t index, std::uint32_t seed);

// The mulberry32 generator: uniform doubles in [0, 1), the state starting at the seed.
class Mulberry32 {
 public:
  explicit Mulberry32(std::uint32_t seed) : state_(seed) {}
  double next();

 private:
  std::uint32_t state_;
};

// Output-length parameters of a profile, in tokens. The median is also the profile's fixed
// output length when lengths are not sampled; the cap may lie below the floor of 16.
struct OutputLenParams {
  std::uint32_t median;
  std::uint32_t cap;
};
OutputLenParams output_len_params(LoadProfile profile);

// n lengths drawn log-normally around the profile's median with spread 0.6 (two draws of
// Mulberry32(seed) per length, Box-Muller), rounded half away from zero, raised to 16, then
// lowered to the cap. A prefix of a longer list for the same profile and seed.
std::vector<std::uint32_t> sample_output_lens(LoadProfile profile, std::uint32_t seed,
                                              std::size_t n);

}  // namespace tavrin::suite::v2::rng
