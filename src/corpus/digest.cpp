/*
 * Runs the prompts, then any output lengths, then any image parameters through one SHA-256, so the
 * order of these steps is part of the result.
 */
#include "corpus/corpus.h"
#include "corpus/sha256.h"

namespace tavrin::corpus {

std::string corpus_hash16_with_images(std::span<const std::string> prompts,
                                      const std::optional<std::vector<std::uint32_t>>& output_lens,
                                      const std::optional<suite::v2::ImageSpec>& image_spec) {
  using namespace std::string_view_literals;
  Sha256 sha;
  for (const std::string& p : prompts) {
    sha.update(p);
    // Marks where a prompt ends: "ab","c" and "a","bc" would otherwise hash alike. The sv suffix
    // keeps the NUL, which a plain C string would lose.
    sha.update("\0"sv);
  }
  if (output_lens) {
    sha.update("\x01lens\x01"sv);
    for (std::uint32_t len : *output_lens) sha.update_u32le(len);
  }
  if (image_spec) {
    sha.update("\x02images:gradient-rgb-v1\x02"sv);
    sha.update_u32le(image_spec->count);
    sha.update_u32le(image_spec->width);
    sha.update_u32le(image_spec->height);
    sha.update_u32le(suite::v2::kSuiteSeed);
  }
  const auto digest = sha.finish();
  return to_hex(std::span(digest).first(8));
}

}  // namespace tavrin::corpus
