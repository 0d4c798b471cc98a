// KV-cache capacity: the engine's cache geometry, read from its Prometheus metrics and its
// model list, turned into how many requests and maximum-length sequences fit at once.
// Pure: the caller fetches GET /metrics and GET /v1/models and hands over the bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/v2/suite.h"

namespace tavrin::ladder {

// What the engine tells about its cache. Every field is absent when unknown.
struct CapacityInputs {
  std::optional<double> num_gpu_blocks;  // label "num_gpu_blocks" of vllm:cache_config_info
  std::optional<double> block_size;      // label "block_size" (tokens per block)
  std::optional<double> max_model_len;   // "max_model_len" of the first listed model
};

// The capacity record. Seats are whole numbers (floored) held as doubles.
struct KvCapacity {
  std::optional<double> seats_at_max_model_len;  // floor(kv_tokens / max_model_len)
  std::optional<double> kv_tokens;               // num_gpu_blocks * block_size
  std::optional<double> seats_at_profile;        // floor(kv_tokens / tokens per request)
  std::optional<double> num_gpu_blocks;          // inputs, copied unchanged
  std::optional<double> block_size;
  std::optional<double> max_model_len;
  std::optional<std::string> basis;  // "kv_blocks" exactly when kv_tokens is present
};

// Cache geometry found on the first line that begins with "vllm:cache_config_info".
struct CacheGeometry {
  std::optional<double> num_gpu_blocks;
  std::optional<double> block_size;
};

// Reads the two labels of the first metric line. A label is found only right after "{" or
// "," (so labels separated by ", " after the first are not found); its value must be a plain
// decimal number, finite and > 0. Works on raw bytes: invalid UTF-8 cannot change the result.
CacheGeometry parse_cache_config_info(std::string_view metrics_text);

// "max_model_len" (> 0) of the first entry of the "data" array of a /v1/models body; absent
// for anything else, including a body that is not JSON.
std::optional<double> parse_max_model_len(std::string_view models_body);

// The "id" strings of the entries of the "data" array of a /v1/models body, in order; none
// when the body is not such a document or lists no id.
std::optional<std::vector<std::string>> parse_model_ids(std::string_view models_body);

// Both bodies parsed into inputs; pass nothing for a request or body that failed.
CapacityInputs capacity_inputs_from_bodies(std::optional<std::string_view> metrics_text,
                                           std::optional<std::string_view> models_body);

// Capacity from the inputs. Seats at the profile only when per_profile and
// tokens_per_request > 0; everything but the copied inputs is absent unless both
// num_gpu_blocks and block_size are present and > 0.
KvCapacity compute_kv_capacity(const CapacityInputs& inputs, bool per_profile,
                               double tokens_per_request);

// Input plus output tokens of one request of the profile (balanced 512, prefill_heavy 2176,
// decode_heavy 1152, context_max 8320, vision 384), the size the capacity phase assumes.
double tokens_per_request(suite::v2::LoadProfile profile);

}  // namespace tavrin::ladder
