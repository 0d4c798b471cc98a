#include <openssl/evp.h>

#include <array>
#include <memory>

#include "corpus/corpus.h"

namespace tavrin::corpus {

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  void update(std::string_view s) { update(s.data(), s.size()); }
  void update_u32le(std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    update(b, sizeof b);
  }
  std::array<unsigned char, 32> finish() {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace

std::string corpus_hash16_with_images(std::span<const std::string> prompts,
                                      const std::optional<std::vector<std::uint32_t>>& output_lens,
                                      const std::optional<suite::v2::ImageSpec>& image_spec) {
  using namespace std::string_view_literals;
  Sha256 sha;
  for (const std::string& p : prompts) {
    sha.update(p);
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace tavrin::corpus
