// The table of known families and the reading of a metrics text against it.
#include <charconv>
#include <cmath>

#include "engine_metrics/engine_metrics.h"

namespace tavrin::engine_metrics {

namespace {

using Q = Quantity;

// One place to add an engine. Names as each engine's own /metrics spells them.
constexpr Family kFamilies[] = {
    // vLLM (the V1 engine's names, then the older KV usage name).
    {"vllm:num_requests_running", Q::Running},
    {"vllm:num_requests_waiting", Q::Waiting},
    {"vllm:kv_cache_usage_perc", Q::KvUsage},
    {"vllm:gpu_cache_usage_perc", Q::KvUsage},
    {"vllm:num_preemptions_total", Q::Preemptions},
    {"vllm:prefix_cache_hits_total", Q::PrefixHits},
    {"vllm:prefix_cache_queries_total", Q::PrefixQueries},
    {"vllm:prompt_tokens_total", Q::PromptTokens},
    {"vllm:generation_tokens_total", Q::GenerationTokens},
    // SGLang.
    {"sglang:num_running_reqs", Q::Running},
    {"sglang:num_queue_reqs", Q::Waiting},
    {"sglang:token_usage", Q::KvUsage},
    {"sglang:num_retracted_reqs", Q::Preemptions},
    {"sglang:cache_hit_rate", Q::PrefixHitRate},
    {"sglang:prompt_tokens_total", Q::PromptTokens},
    {"sglang:generation_tokens_total", Q::GenerationTokens},
    // Text Generation Inference.
    {"tgi_batch_current_size", Q::Running},
    {"tgi_queue_size", Q::Waiting},
    // llama.cpp's server (with --metrics): "processing" are the busy slots, "deferred" the
    // requests waiting for one. Its prompt counter leaves out the tokens reused from the cache,
    // so it is also the lookups that missed.
    {"llamacpp:requests_processing", Q::Running},
    {"llamacpp:requests_deferred", Q::Waiting},
    {"llamacpp:kv_cache_usage_ratio", Q::KvUsage},
    {"llamacpp:prompt_tokens_cached_total", Q::PrefixHits},
    {"llamacpp:prompt_tokens_total", Q::PrefixMisses},
    {"llamacpp:prompt_tokens_total", Q::PromptTokens},
    {"llamacpp:tokens_predicted_total", Q::GenerationTokens},
};

bool is_share(Quantity q) { return q == Q::KvUsage || q == Q::PrefixHitRate; }

const Family* find_family(std::string_view name) {
  for (const Family& f : kFamilies) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool name_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return alpha || (!first && c >= '0' && c <= '9');
}

// The end of the "{...}" that starts at `at`, quoted values and their escapes skipped; npos when
// it is not closed.
std::size_t labels_end(std::string_view line, std::size_t at) {
  bool quoted = false;
  for (std::size_t i = at + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '}') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::optional<double> sample_value(std::string_view token) {
  if (token == "NaN") return std::nan("");
  if (token == "+Inf" || token == "Inf") return HUGE_VAL;
  if (token == "-Inf") return -HUGE_VAL;
  double v = 0;
  const char* end = token.data() + token.size();
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(token.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

struct Sample {
  std::string_view name;
  double value = 0;
};

// One sample line, or none for anything else.
std::optional<Sample> parse_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && name_char(line[i], i == 0)) ++i;
  if (i == 0) return std::nullopt;
  const std::string_view name = line.substr(0, i);
  if (i < line.size() && line[i] == '{') {
    i = labels_end(line, i);
    if (i == std::string_view::npos) return std::nullopt;
  }
  const std::size_t gap = i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == gap) return std::nullopt;
  std::size_t end = i;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  const std::optional<double> value = sample_value(line.substr(i, end - i));
  if (!value) return std::nullopt;
  return Sample{name, *value};
}

}  // namespace

bool is_counter(Quantity q) {
  return q == Q::Preemptions || q == Q::PrefixHits || q == Q::PrefixQueries ||
         q == Q::PrefixMisses || q == Q::PromptTokens || q == Q::GenerationTokens;
}

std::span<const Family> families() { return kFamilies; }

std::string_view series_name(Series s) {
  static constexpr std::array<std::string_view, kSeries> kNames = {
      "running",         "waiting",           "kv_usage",
      "preemptions_per_s", "prefix_hit_rate", "prompt_tokens_per_s",
      "generation_tokens_per_s"};
  return kNames[static_cast<std::size_t>(s)];
}

Reading parse_metrics(std::string_view text) {
  Reading out;
  std::map<std::string, std::size_t, std::less<>> counts;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::optional<Sample> sample = parse_line(line);
    if (!sample) continue;
    ++out.samples;
    if (sample->name == "process_start_time_seconds" && !out.start_time &&
        std::isfinite(sample->value)) {
      out.start_time = sample->value;
    }
    const Family* family = find_family(sample->name);
    if (family == nullptr || !std::isfinite(sample->value)) continue;
    out.raw[std::string(sample->name)] += sample->value;
    ++counts[std::string(sample->name)];
  }
  // A sum beyond the largest double (label sets of 1e308) is no figure: the family is dropped.
  std::erase_if(out.raw, [](const auto& entry) { return !std::isfinite(entry.second); });
  for (auto& [name, value] : out.raw) {
    if (is_share(find_family(name)->quantity)) value /= static_cast<double>(counts[name]);
  }
  for (const Family& f : kFamilies) {
    auto& slot = out.quantities[static_cast<std::size_t>(f.quantity)];
    const auto it = out.raw.find(f.name);
    if (!slot && it != out.raw.end()) slot = it->second;
  }
  return out;
}

}  // namespace tavrin::engine_metrics
