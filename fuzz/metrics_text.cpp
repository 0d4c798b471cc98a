// The cache geometry read from any metrics text: values found are finite and above zero, only
// the first line of the metric counts, and line ends written as CRLF read like LF. The engine
// series read from it: every value kept is finite, and a counter never gives a negative rate.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "engine_metrics/engine_metrics.h"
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

// The engine series of `text`, and of its two halves read one after the other.
void check_series(std::string_view text) {
  namespace em = tavrin::engine_metrics;
  const em::Reading r = em::parse_metrics(text);
  check(r.raw.size() <= r.samples, "more families than sample lines");
  for (const auto& [name, value] : r.raw) check(std::isfinite(value), "a raw value not finite");
  for (const auto& q : r.quantities) check(!q || std::isfinite(*q), "a quantity not finite");
  em::Tracker t;
  t.next(0, em::parse_metrics(text.substr(0, text.size() / 2)));
  const em::Derived d = t.next(1000, em::parse_metrics(text.substr(text.size() / 2)));
  for (em::Series s : {em::Series::PreemptionsPerS, em::Series::PromptTokensPerS,
                       em::Series::GenerationTokensPerS}) {
    const auto& v = d.series[static_cast<std::size_t>(s)];
    check(!v || *v >= 0, "a negative rate");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const CacheGeometry g = parse_cache_config_info(text);
  check(valid(g.num_gpu_blocks) && valid(g.block_size), "a value not finite and above zero");
  check_series(text);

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
