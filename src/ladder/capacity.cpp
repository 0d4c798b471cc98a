/*
 * Reads cache geometry from a Prometheus text body and the length limit and model ids from a JSON
 * model list, then turns the numbers into token and seat counts. The metrics path narrows from the
 * text to one line, then to a label, then to a strict decimal; a label that cannot be read comes
 * back absent and leaves the other one usable. capacity_inputs_from_bodies merges both bodies into
 * one record, which compute_kv_capacity takes as its input.
 */
#include "ladder/capacity.h"

#include <array>
#include <charconv>
#include <cmath>

#include "jsonval/jsonval.h"

namespace tavrin::ladder {

namespace {

constexpr std::string_view kBasisKvBlocks = "kv_blocks";

// Input + output tokens of one request, in LoadProfile order.
constexpr std::array<double, 5> kTokensPerRequest = {512, 2176, 1152, 8320, 384};

// A decimal number in standard syntax (optional sign, digits, optional fraction and exponent),
// the whole text and nothing else; finite and > 0.
std::optional<double> positive_decimal(std::string_view text) {
  // std::from_chars accepts no leading plus, so one is dropped here: "+512" reads as 512, while
  // "+" and "++512" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto res = std::from_chars(text.data(), end, value, std::chars_format::general);
  // The pointer test rejects trailing text such as "512 " or "512abc"; a value out of range, such
  // as "1e999", comes back as an error code.
  if (res.ec != std::errc() || res.ptr != end) return std::nullopt;
  // from_chars also reads "inf" and "nan", which this test turns away.
  if (!std::isfinite(value) || !(value > 0.0)) return std::nullopt;
  return value;
}

// The value of label `name`, looked for right after "{" and then right after ",".
std::optional<double> label_value(std::string_view line, std::string_view name) {
  // Requiring the opener keeps a longer label that merely ends in `name` from matching. An
  // unreadable value after "{" does not end the search: "," is tried next.
  for (char opener : {'{', ','}) {
    std::string pattern;
    pattern += opener;
    pattern += name;
    pattern += "=\"";
    const auto at = line.find(pattern);
    if (at == std::string_view::npos) continue;
    const auto start = at + pattern.size();
    const auto close = line.find('"', start);
    if (close == std::string_view::npos) continue;
    if (auto v = positive_decimal(line.substr(start, close - start))) return v;
  }
  return std::nullopt;
}

// The first line with the prefix wins even if its labels turn out unreadable. The returned view
// points into `text`.
std::optional<std::string_view> cache_info_line(std::string_view text) {
  const std::string_view metric = suite::v2::kCapacityMetricCacheInfo;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(metric)) return line;
  }
  return std::nullopt;
}

}  // namespace

CacheGeometry parse_cache_config_info(std::string_view metrics_text) {
  const auto line = cache_info_line(metrics_text);
  if (!line) return {};
  return CacheGeometry{label_value(*line, "num_gpu_blocks"), label_value(*line, "block_size")};
}

std::optional<double> parse_max_model_len(std::string_view models_body) {
  // The false argument turns exceptions off: bad JSON yields a discarded value, tested next.
  const jsonval::Json doc = jsonval::Json::parse(models_body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->empty()) return std::nullopt;
  const auto len = jsonval::num(data->front(), "max_model_len");
  if (!len || !(*len > 0.0)) return std::nullopt;
  return len;
}

std::optional<std::vector<std::string>> parse_model_ids(std::string_view models_body) {
  const jsonval::Json doc = jsonval::Json::parse(models_body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const jsonval::Json& entry : *data) {
    // An entry without a string id is skipped and does not spoil the others; repeated ids are
    // kept.
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

CapacityInputs capacity_inputs_from_bodies(std::optional<std::string_view> metrics_text,
                                           std::optional<std::string_view> models_body) {
  CapacityInputs in;
  if (metrics_text) {
    const CacheGeometry g = parse_cache_config_info(*metrics_text);
    in.num_gpu_blocks = g.num_gpu_blocks;
    in.block_size = g.block_size;
  }
  if (models_body) in.max_model_len = parse_max_model_len(*models_body);
  return in;
}

KvCapacity compute_kv_capacity(const CapacityInputs& inputs, bool per_profile,
                               double tokens_per_request) {
  KvCapacity cap;
  cap.num_gpu_blocks = inputs.num_gpu_blocks;
  cap.block_size = inputs.block_size;
  cap.max_model_len = inputs.max_model_len;
  const auto blocks = inputs.num_gpu_blocks;
  const auto size = inputs.block_size;
  // The inputs are copied before this return, so the record still shows what was read when no
  // capacity can be computed.
  if (!blocks || !size || !(*blocks > 0.0) || !(*size > 0.0)) return cap;
  const double kv_tokens = *blocks * *size;
  cap.kv_tokens = kv_tokens;
  if (inputs.max_model_len && *inputs.max_model_len > 0.0) {
    // 1000 blocks of 16 tokens hold 16000 tokens; at a maximum length of 4096 that is 3.9, so 3
    // seats. A cache smaller than one sequence gives 0, not an absent value.
    cap.seats_at_max_model_len = std::floor(kv_tokens / *inputs.max_model_len);
  }
  if (per_profile && tokens_per_request > 0.0) {
    cap.seats_at_profile = std::floor(kv_tokens / tokens_per_request);
  }
  cap.basis = std::string(kBasisKvBlocks);
  return cap;
}

double tokens_per_request(suite::v2::LoadProfile profile) {
  // The enum value is the index, so a new profile needs its own table entry.
  return kTokensPerRequest[static_cast<std::size_t>(profile)];
}

}  // namespace tavrin::ladder
