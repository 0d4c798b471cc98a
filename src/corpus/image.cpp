/*
 * Draws a gradient row by row, encodes it as PNG into memory through libpng and wraps the bytes in
 * a Base64 data URL. Each next_image_urls() call claims a block of image indices from the shared
 * counter; an index gives a seed, and the seed a picture. libpng leaves on error by longjmp, so
 * the two functions that call setjmp turn that jump into a false return, which PngWriter makes an
 * error value.
 */
#include "corpus/image.h"

#include <openssl/evp.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <limits>
#include <new>

#include "corpus/corpus.h"
#include "suite/v2/rng.h"

namespace tavrin::corpus {

namespace {

// State shared with libpng's callbacks. Owns nothing that needs destruction across the
// longjmp of an encoder error: the frames that call setjmp hold only trivial locals.
struct PngSink {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t>* out = nullptr;
  std::string message;
};

void on_error(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  // Copying the text may throw, and an exception must not travel through libpng's C frames; the
  // message then stays as it was.
  try {
    sink->message = msg ? msg : "unknown error";
  } catch (...) {
  }
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // The failure is only noted inside the handler and raised after it, because png_error jumps away
  // and would leave the caught exception unfinished.
  bool grown = true;
  try {
    sink->out->insert(sink->out->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) png_error(png, "out of memory");
}

// Output is already in memory. Passing null instead would select libpng's default flush, which
// takes the io pointer for a FILE*.
void on_flush(png_structp) {}

// Header and compression settings. The gradient's rows are arithmetic progressions, which the
// Sub filter turns into constant bytes, so the fastest zlib level compresses them well.
bool write_header(PngSink& s, std::uint32_t width, std::uint32_t height) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_write_fn(s.png, &s, on_write, on_flush);
  png_set_compression_level(s.png, Z_BEST_SPEED);
  png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(s.png, s.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s.png, s.info);
  return true;
}

// Sums wrap at 256 by the cast to a byte. Seed 0x9F025ED6 starts row 0 at red 214, green 159, blue
// 2; at x = 42 red is 214 + 42 = 256, so 0, and blue is 44.
void fill_row(png_bytep row, std::uint32_t width, std::uint32_t y, std::uint32_t seed) {
  const std::uint8_t r0 = static_cast<std::uint8_t>(seed);
  const std::uint8_t g = static_cast<std::uint8_t>((seed >> 24) + y);
  const std::uint8_t b0 = static_cast<std::uint8_t>((seed >> 16) + y);
  for (std::uint32_t x = 0; x < width; ++x) {
    row[3 * std::size_t{x}] = static_cast<std::uint8_t>(r0 + x);
    row[3 * std::size_t{x} + 1] = g;
    row[3 * std::size_t{x} + 2] = static_cast<std::uint8_t>(b0 + x);
  }
}

// `row` has room for width * 3 bytes; rows are drawn one at a time as they are written.
bool write_rows(PngSink& s, png_bytep row, std::uint32_t width, std::uint32_t height,
                std::uint32_t seed) {
  // Set again here because write_header has returned, and jumping into a finished frame is
  // undefined. The row buffer belongs to the caller, so the jump skips no destructor.
  if (setjmp(png_jmpbuf(s.png))) return false;
  for (std::uint32_t y = 0; y < height; ++y) {
    fill_row(row, width, y, seed);
    png_write_row(s.png, row);
  }
  png_write_end(s.png, nullptr);
  return true;
}

class PngWriter {
 public:
  PngWriter() {
    sink_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink_, on_error, on_warning);
    if (sink_.png) sink_.info = png_create_info_struct(sink_.png);
  }
  ~PngWriter() { png_destroy_write_struct(&sink_.png, &sink_.info); }
  // libpng keeps the address of sink_, so the object must stay in place.
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  Expected<std::vector<std::uint8_t>> encode(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t seed) {
    std::vector<std::uint8_t> out;
    sink_.out = &out;
    if (!sink_.png || !sink_.info) return fail("encode vision PNG header: ", "out of memory");
    if (!write_header(sink_, width, height)) return fail("encode vision PNG header: ");
    // Allocated only after libpng has accepted the dimensions in the header.
    std::vector<png_byte> row(std::size_t{width} * 3);
    if (!write_rows(sink_, row.data(), width, height, seed))
      return fail("encode vision PNG data: ");
    return out;
  }

 private:
  BenchError fail(const char* what, const char* why = nullptr) {
    return BenchError::corpus(what + (why ? std::string(why) : sink_.message));
  }
  PngSink sink_;
};

}  // namespace

std::uint32_t image_seed(std::uint64_t index) {
  return suite::v2::rng::index_mix(static_cast<std::uint32_t>(index), suite::v2::kSuiteSeed);
}

Expected<std::vector<std::uint8_t>> synthetic_gradient_png(std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::uint32_t seed) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{3}, &bytes)) {
    return BenchError::corpus("vision image dimensions overflow");
  }
  PngWriter writer;
  return writer.encode(width, height, seed);
}

std::string png_data_url(std::span<const std::uint8_t> png) {
  static constexpr std::string_view kPrefix = "data:image/png;base64,";
  // EVP_EncodeBlock takes an int length: encode in whole groups of 3 bytes at a time.
  constexpr std::size_t kChunk = 3 * (std::size_t{1} << 24);
  // Four characters for each started group of 3 bytes, plus one for the NUL: a 4-byte input needs
  // 22 + 8 + 1 = 31.
  std::string url(kPrefix.size() + 4 * ((png.size() + 2) / 3) + 1, '\0');
  std::copy(kPrefix.begin(), kPrefix.end(), url.begin());
  auto* dst = reinterpret_cast<unsigned char*>(url.data() + kPrefix.size());
  for (std::size_t at = 0; at < png.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, png.size() - at);
    // The returned length leaves out the NUL, so the next chunk overwrites it. Only the last chunk
    // can be padded, as the others are multiples of 3.
    dst += EVP_EncodeBlock(dst, png.data() + at, static_cast<int>(n));
  }
  url.pop_back();  // EVP_EncodeBlock's terminating NUL
  return url;
}

Expected<std::vector<std::string>> Corpus::next_image_urls() const {
  std::vector<std::string> urls;
  if (!image_spec) return urls;
  // Relaxed order is enough: calls need distinct numbers, and no other data is passed through the
  // counter.
  const std::uint64_t n = image_counter->fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t count = image_spec->count;
  std::uint64_t base = 0;
  // With count 2, call n = 3 covers images 6 and 7. On overflow the index sticks at the maximum
  // instead of wrapping.
  if (__builtin_mul_overflow(n, std::uint64_t{count}, &base)) {
    base = std::numeric_limits<std::uint64_t>::max();
  }
  urls.reserve(count);
  for (std::uint32_t j = 0; j < count; ++j) {
    std::uint64_t i = 0;
    if (__builtin_add_overflow(base, std::uint64_t{j}, &i))
      i = std::numeric_limits<std::uint64_t>::max();
    auto png = synthetic_gradient_png(image_spec->width, image_spec->height, image_seed(i));
    // One failed image drops the whole set, and its indices stay used.
    if (!png) return png.take_error();
    urls.push_back(png_data_url(*png));
  }
  return urls;
}

}  // namespace tavrin::corpus
