// Synthetic pictures for the vision profile: an RGB gradient whose starting colours come from
// a per-image seed, encoded as PNG and carried in a data URL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"

namespace tavrin::corpus {

// The seed of global image index i: ((i + 1) * 0x9E3779B1) XOR the suite seed, in 32 bits
// (only the low 32 bits of i matter). Image 0 gets 0x9F025ED6.
std::uint32_t image_seed(std::uint64_t index);

// A width x height 8-bit RGB PNG, not interlaced. Pixel (x, y) is
//   red   = (seed + x) mod 256
//   green = ((seed >> 24) + y) mod 256
//   blue  = ((seed >> 16) + y + x) mod 256
// so bits 8..15 of the seed play no part. Fails with "vision image dimensions overflow" when
// width * height * 3 exceeds 64 bits, else with "encode vision PNG header: ..." or
// "encode vision PNG data: ..." when the encoder refuses (e.g. a zero dimension).
Expected<std::vector<std::uint8_t>> synthetic_gradient_png(std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::uint32_t seed);

// "data:image/png;base64," + standard Base64 (with padding) of `png`.
std::string png_data_url(std::span<const std::uint8_t> png);

}  // namespace tavrin::corpus
