// The cache geometry read from any metrics text: values found are finite and above zero, only
// the first line of the metric counts, and line ends written as CRLF read like LF.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "ladder/capacity.h"

namespace {

using tavrin::fuzz::check;
using tavrin::ladder::CacheGeometry;
using tavrin::ladder::parse_cache_config_info;

bool valid(const std::optional<double>& v) {
  return !v || (std::isfinite(*v) && *v > 0.0);
}

bool same(const CacheGeometry& a, const CacheGeometry& b) {
  return a.num_gpu_blocks == b.num_gpu_blocks && a.block_size == b.block_size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const CacheGeometry g = parse_cache_config_info(text);
  check(valid(g.num_gpu_blocks) && valid(g.block_size), "a value not finite and above zero");

  // Whatever follows the first metric line is ignored.
  const std::string_view metric = "vllm:cache_config_info";
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (text.substr(start, end - start).starts_with(metric)) {
      const std::string cut = std::string(text.substr(0, end)) + "\nvllm:cache_config_info{" +
                              "num_gpu_blocks=\"7\",block_size=\"3\"} 1";
      check(same(parse_cache_config_info(cut), g), "a later metric line changed the result");
      break;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }

  // CRLF line ends read like LF ones (when the text has no CR of its own to confuse it).
  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    check(same(parse_cache_config_info(crlf), g), "CRLF line ends read differently");
  }
  return 0;
}
