/*
 * Builds base-36 tags by integer arithmetic, and output lengths by shaping a seeded generator's
 * uniform draws into a log-normal curve. Each sampling call creates its own generator, so nothing
 * carries over between calls and the order of the draws alone fixes the result.
 */
#include "suite/v2/rng.h"

#include <cmath>

namespace tavrin::suite::v2::rng {

namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

std::string session_tag(std::uint32_t index, std::uint32_t seed) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint32_t x = index_mix(index, seed);
  char buf[8];
  char* end = buf + sizeof buf;
  // Digits come out least significant first, so the buffer is filled from its end. Seven digits
  // cover 32 bits, and the do-while still writes "0" for zero.
  char* p = end;
  do {
    *--p = kDigits[x % 36];
    x /= 36;
  } while (x != 0);
  return std::string(p, end);
}

double Mulberry32::next() {
  state_ += kMulberryIncrement;
  std::uint32_t t = state_;
  t = (t ^ (t >> 15)) * (t | 1u);
  t ^= t + (t ^ (t >> 7)) * (t | 61u);
  return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
}

OutputLenParams output_len_params(LoadProfile profile) {
  switch (profile) {
    case LoadProfile::Balanced:
      return {256, 1024};
    case LoadProfile::PrefillHeavy:
      return {128, 16};
    case LoadProfile::DecodeHeavy:
      return {1024, 1856};
    case LoadProfile::ContextMax:
      return {128, 16};
    case LoadProfile::Vision:
      return {128, 512};
  }
  return {128, 16};
}

std::vector<std::uint32_t> sample_output_lens(LoadProfile profile, std::uint32_t seed,
                                              std::size_t n) {
  const OutputLenParams params = output_len_params(profile);
  const double median = params.median;
  Mulberry32 uniform(seed);
  std::vector<std::uint32_t> lens;
  lens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u1 = uniform.next();
    const double u2 = uniform.next();
    const double c = std::cos(kTwoPi * u2);
    // The draw u1 is below 1, so 1 - u1 stays above zero and the logarithm is finite.
    const double r = std::sqrt(std::log(1.0 - u1) * -2.0);
    const double z = (c * r) * kOutputLenSigma;
    double v = std::round(median * std::exp(z));
    if (v < kMinOutputTokens) v = kMinOutputTokens;
    // The cap is applied last and wins over the floor. For PrefillHeavy both are 16, so every
    // length is 16 despite the median of 128.
    if (v > params.cap) v = params.cap;
    lens.push_back(static_cast<std::uint32_t>(v));
  }
  return lens;
}

}  // namespace tavrin::suite::v2::rng
