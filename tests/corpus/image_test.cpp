/*
 * Checks the synthetic vision images by decoding them with independent libraries and comparing the
 * pixels with a formula restated here. A data URL goes through decode_url to PNG bytes, decode_png
 * turns those into Decoded, and expect_gradient compares that with the seed's gradient. Tests that
 * go through a Corpus also depend on its image_counter, which advances with each set handed out
 * and so decides which seeds come next.
 */
#include "corpus/image.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corpus/corpus.h"

namespace tavrin::corpus {
namespace {

// Rows follow each other without padding, three bytes per pixel, so pixel (x, y) starts at (y *
// width + x) * 3.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// PNG bytes -> 8-bit RGB pixels, through libpng's reader.
Decoded decode_png(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_COLOR, PNG_FORMAT_FLAG_COLOR);
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  // Setting the format after the header is read asks libpng to convert to it. It has to come
  // before PNG_IMAGE_SIZE, which computes the buffer size from this field.
  image.format = PNG_FORMAT_RGB;
  Decoded d{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows, the layout expect_gradient indexes.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) << image.message;
  return d;
}

// A data URL -> PNG bytes, through OpenSSL's Base64 decoder.
std::vector<std::uint8_t> decode_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  const std::string b64 = url.substr(prefix.size());
  EXPECT_EQ(b64.size() % 4, 0u);
  std::vector<std::uint8_t> out(b64.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "Zg==" gives n
  // = 3 and pad = 2, leaving one byte.
  std::size_t pad = 0;
  while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Every pixel against the gradient's definition.
void expect_gradient(const Decoded& d, std::uint32_t width, std::uint32_t height,
                     std::uint32_t seed) {
  ASSERT_EQ(d.width, width);
  ASSERT_EQ(d.height, height);
  // The size is settled before the loops index into rgb; a failed ASSERT returns from this helper
  // only, not from the calling test.
  ASSERT_EQ(d.rgb.size(), std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* px = &d.rgb[(std::size_t{y} * width + x) * 3];
      // Each channel keeps the low byte of its sum. Seed 0x12345678 gives red 0x78, green 0x12 and
      // blue 0x34 at (0, 0). A sum that wraps at 32 bits does no harm, since 2^32 is a multiple of
      // 256.
      ASSERT_EQ(px[0], (seed + x) % 256) << x << "," << y;
      ASSERT_EQ(px[1], ((seed >> 24) + y) % 256) << x << "," << y;
      ASSERT_EQ(px[2], ((seed >> 16) + y + x) % 256) << x << "," << y;
    }
  }
}

Corpus vision_corpus() {
  Corpus c;
  c.image_spec = suite::v2::ImageSpec{1, 336, 336};
  return c;
}

TEST(SyntheticImage, FirstImageOfARun) {
  EXPECT_EQ(image_seed(0), 0x9F025ED6u);
  const Corpus c = vision_corpus();
  auto urls = c.next_image_urls();
  ASSERT_TRUE(urls.ok()) << urls.error().display();
  ASSERT_EQ(urls->size(), 1u);
  const Decoded d = decode_png(decode_url(urls->front()));
  // At (0, 0) the channels are bare seed bytes: the lowest, the highest, then bits 16 to 23.
  EXPECT_EQ(d.rgb[0], 0xD6);
  EXPECT_EQ(d.rgb[1], 0x9F);
  EXPECT_EQ(d.rgb[2], 0x02);
  expect_gradient(d, 336, 336, 0x9F025ED6u);
  EXPECT_EQ(c.image_counter->load(), 1u);
}

TEST(SyntheticImage, PixelsFollowTheFormula) {
  struct Case {
    std::uint32_t w, h, seed;
  };
  // 300x260 passes 256 on both axes, so the red and green ramps wrap; the all-ones seed wraps
  // right after the first pixel; 2x700 wraps by rows alone.
  const Case cases[] = {{1, 1, 0},
                        {300, 260, 0},
                        {5, 3, 0xFFFFFFFFu},
                        {336, 336, 0x12345678u},
                        {2, 700, 0x80FF00FEu}};
  for (const auto& c : cases) {
    auto png = synthetic_gradient_png(c.w, c.h, c.seed);
    ASSERT_TRUE(png.ok()) << png.error().display();
    expect_gradient(decode_png(*png), c.w, c.h, c.seed);
  }
  // Bits 8..15 of the seed play no part.
  EXPECT_EQ(decode_png(*synthetic_gradient_png(40, 40, 0xAB00CD11u)).rgb,
            decode_png(*synthetic_gradient_png(40, 40, 0xAB00FF11u)).rgb);
}

TEST(SyntheticImage, EncoderErrors) {
  // The product of the two sides still fits in 64 bits; three bytes per pixel take it over.
  EXPECT_EQ(synthetic_gradient_png(0xFFFFFFFFu, 0xFFFFFFFFu, 1).error().payload(),
            "vision image dimensions overflow");
  // These sizes pass the overflow check and fail at the header instead: PNG forbids a zero side
  // and limits a side to 2^31 - 1.
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}, std::pair{0xFFFFFFFFu, 1u}}) {
    auto r = synthetic_gradient_png(w, h, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::CorpusLoad);
    EXPECT_TRUE(r.error().payload().starts_with("encode vision PNG header: "))
        << r.error().payload();
    EXPECT_GT(r.error().payload().size(), std::string("encode vision PNG header: ").size());
  }
}

TEST(SyntheticImage, Base64DataUrl) {
  // The lengths cover both padded endings and the unpadded one. The last case produces '/' and
  // '+', and needs its explicit length because the literal starts with a NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xFF\xFE", 3), "AP/+"}};
  for (const auto& [raw, b64] : cases) {
    const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    EXPECT_EQ(png_data_url(bytes), "data:image/png;base64," + b64);
  }
}

TEST(SyntheticImage, SequenceRepeatsAcrossRunsAndThreads) {
  constexpr int kThreads = 4, kPerThread = 6;
  std::vector<std::string> sequential;
  const Corpus first = vision_corpus();
  for (int i = 0; i < kThreads * kPerThread; ++i)
    sequential.push_back(first.next_image_urls()->front());
  // Without this, a generator that repeated one image would pass the comparison below.
  EXPECT_NE(sequential[0], sequential[1]);

  // A fresh corpus hands out the same images, whichever thread asks for which.
  const Corpus second = vision_corpus();
  // Each thread appends to its own inner vector, so the corpus is the only object they contend
  // for. The interleaving is arbitrary, hence the comparison as multisets.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(second.next_image_urls()->front());
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<std::string> concurrent;
  for (const auto& g : got) concurrent.insert(g.begin(), g.end());
  EXPECT_EQ(concurrent, std::multiset<std::string>(sequential.begin(), sequential.end()));
  EXPECT_EQ(second.image_counter->load(), static_cast<std::uint64_t>(kThreads * kPerThread));
}

TEST(SyntheticImage, SeveralImagesPerSetUseConsecutiveIndices) {
  Corpus c;
  c.image_spec = suite::v2::ImageSpec{3, 8, 4};
  // The counter counts sets, not images: set 1 with three images per set starts at index 1 * 3 =
  // 3, so the seeds are those of 3, 4 and 5.
  c.image_counter->store(1);
  auto urls = c.next_image_urls();
  ASSERT_TRUE(urls.ok());
  ASSERT_EQ(urls->size(), 3u);
  for (std::uint32_t j = 0; j < 3; ++j) {
    expect_gradient(decode_png(decode_url((*urls)[j])), 8, 4, image_seed(3 + j));
  }
  // No image spec: no images.
  EXPECT_TRUE(Corpus{}.next_image_urls()->empty());
}

}  // namespace
}  // namespace tavrin::corpus
