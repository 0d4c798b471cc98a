/*
 * Covers the path from two server response bodies to an estimate of how many requests fit in the
 * KV cache. The metrics text yields the block count and block size, and the model list yields the
 * maximum model length; capacity_inputs_from_bodies gathers these for compute_kv_capacity. That
 * multiplies blocks by block size and divides by tokens per request, rounding down. Values that
 * are missing or unusable travel as empty optionals, so one gap blanks just the results that
 * depend on it.
 */
#include "ladder/capacity.h"

#include <gtest/gtest.h>

namespace tavrin::ladder {
namespace {

// Holds one label right after the brace and another after a comma, the two positions in which a
// label is recognised.
constexpr const char* kExampleLine =
    "vllm:cache_config_info{block_size=\"16\",cache_dtype=\"auto\",num_gpu_blocks=\"27645\"} 1.0";

// A label counts only when its name directly follows "{" or ",", so a space after the comma hides
// it. Its quoted value must parse in full as a positive finite number: "2.5e3" gives 2500 and
// "+16" gives 16, while " 16", "0" and "abc" give nothing. The two labels are judged
// independently, so one can be empty while the other is set.
TEST(ParseCacheConfigInfo, LabelRule) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<double> blocks;
    std::optional<double> block_size;
  } cases[] = {
      {"after brace and after comma", kExampleLine, 27645.0, 16.0},
      {"among other metrics, CRLF lines",
       "# HELP vllm:cache_config_info Information of the LLMEngine CacheConfig\r\n"
       "# TYPE vllm:cache_config_info gauge\r\n" +
           std::string(kExampleLine) + "\r\nvllm:num_requests_running 0\r\n",
       27645.0, 16.0},
      {"no metric line",
       "vllm:num_requests_running 0\n# vllm:cache_config_info{block_size=\"16\"}\n", std::nullopt,
       std::nullopt},
      {"comma and space: later labels not found",
       "vllm:cache_config_info{block_size=\"16\", num_gpu_blocks=\"27645\"} 1.0", std::nullopt,
       16.0},
      {"zero is not a capacity",
       "vllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"0\"} 1.0", std::nullopt, 16.0},
      {"fraction accepted, letters not",
       "vllm:cache_config_info{block_size=\"16.5\",num_gpu_blocks=\"abc\"} 1.0", std::nullopt,
       16.5},
      {"exponent and sign",
       "vllm:cache_config_info{block_size=\"+16\",num_gpu_blocks=\"2.5e3\"} 1.0", 2500.0, 16.0},
      {"spaces, negatives and infinities rejected",
       "vllm:cache_config_info{block_size=\" 16\",num_gpu_blocks=\"-5\",x=\"inf\"} 1.0",
       std::nullopt, std::nullopt},
      {"a bad value after the brace falls back to the comma",
       "vllm:cache_config_info{block_size=\"x\",block_size=\"32\"} 1.0", std::nullopt, 32.0},
      {"unterminated value", "vllm:cache_config_info{block_size=\"16", std::nullopt, std::nullopt},
      {"only the first metric line counts",
       "vllm:cache_config_info{block_size=\"16\"} 1.0\n"
       "vllm:cache_config_info{block_size=\"32\",num_gpu_blocks=\"100\"} 1.0\n",
       std::nullopt, 16.0},
  };
  for (const auto& k : cases) {
    const CacheGeometry g = parse_cache_config_info(k.text);
    EXPECT_EQ(g.num_gpu_blocks, k.blocks) << k.label;
    EXPECT_EQ(g.block_size, k.block_size) << k.label;
  }
}

// The first entry of the data array decides alone: a length on the second model is not used as a
// fallback. The value must be a positive JSON number, so the string "8192" is rejected here
// although metric labels are quoted. A body that is not JSON gives an empty result instead of an
// error.
TEST(ParseMaxModelLen, FirstModelOnly) {
  struct Case {
    const char* body;
    std::optional<double> want;
  } cases[] = {
      {R"({"object":"list","data":[{"id":"m","max_model_len":8192}]})", 8192.0},
      {R"({"data":[{"max_model_len":4096.5}]})", 4096.5},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":[{"id":"a"},{"max_model_len":8192}]})", std::nullopt},
      {R"({"data":[{"max_model_len":0}]})", std::nullopt},
      {R"({"data":[{"max_model_len":-1}]})", std::nullopt},
      {R"({"data":[{"max_model_len":"8192"}]})", std::nullopt},
      {R"({"data":{"max_model_len":8192}})", std::nullopt},
      {R"([{"max_model_len":8192}])", std::nullopt},
      {"404 page not found", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(parse_max_model_len(k.body), k.want) << k.body;
}

// Entries without a string id are skipped and the rest keep their order. An empty data array gives
// an empty optional, not an empty list, the same as a body that cannot be used.
TEST(ParseModelIds, EveryListedId) {
  using Ids = std::optional<std::vector<std::string>>;
  struct Case {
    const char* body;
    Ids want;
  } cases[] = {
      {R"({"object":"list","data":[{"id":"a"},{"id":"b","max_model_len":8}]})",
       Ids({"a", "b"})},
      {R"({"data":[{"id":7},{"name":"x"},"c",{"id":"d"}]})", Ids({"d"})},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":{"id":"a"}})", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(parse_model_ids(k.body), k.want) << k.body;
}

TEST(ComputeKvCapacity, SeatsFromBlocks) {
  const CapacityInputs full{27645.0, 16.0, 8192.0};
  // 27645 blocks * 16 tokens = 442320 tokens. Dividing by 8192 gives 53.99 and by the balanced
  // profile's 512 gives 863.9; both round down, since a partly fitting request has no seat.
  const KvCapacity cap =
      compute_kv_capacity(full, true, tokens_per_request(suite::v2::LoadProfile::Balanced));
  EXPECT_EQ(cap.kv_tokens, 442320.0);
  EXPECT_EQ(cap.seats_at_max_model_len, 53.0);
  EXPECT_EQ(cap.seats_at_profile, 863.0);
  EXPECT_EQ(cap.basis, "kv_blocks");
  EXPECT_EQ(cap.num_gpu_blocks, 27645.0);
  EXPECT_EQ(cap.block_size, 16.0);
  EXPECT_EQ(cap.max_model_len, 8192.0);

  // Without a model length, just the seat count that divides by it is lost.
  const KvCapacity no_len = compute_kv_capacity({27645.0, 16.0, std::nullopt}, true, 512.0);
  EXPECT_EQ(no_len.kv_tokens, 442320.0);
  EXPECT_EQ(no_len.seats_at_max_model_len, std::nullopt);
  EXPECT_EQ(no_len.seats_at_profile, 863.0);

  // The profile seats need both the flag and a non-zero token count; zero gives an empty result
  // rather than a division by zero.
  EXPECT_EQ(compute_kv_capacity(full, false, 512.0).seats_at_profile, std::nullopt);
  EXPECT_EQ(compute_kv_capacity(full, true, 0.0).seats_at_profile, std::nullopt);
}

TEST(ComputeKvCapacity, NoGeometryKeepsOnlyTheInputs) {
  const CapacityInputs inputs = capacity_inputs_from_bodies("vllm:num_requests_running 0\n",
                                                            R"({"data":[{"max_model_len":8192}]})");
  // With no block figures there is nothing to multiply, so the token total, both seat counts and
  // the basis stay empty, while the model length is still passed through for reporting.
  const KvCapacity cap = compute_kv_capacity(inputs, true, 512.0);
  EXPECT_EQ(cap.max_model_len, 8192.0);
  EXPECT_EQ(cap.kv_tokens, std::nullopt);
  EXPECT_EQ(cap.seats_at_max_model_len, std::nullopt);
  EXPECT_EQ(cap.seats_at_profile, std::nullopt);
  EXPECT_EQ(cap.basis, std::nullopt);

  // A body that was never obtained is passed as an empty optional and leaves its own fields empty;
  // the other body is still read.
  const CapacityInputs nothing = capacity_inputs_from_bodies(std::nullopt, std::nullopt);
  EXPECT_EQ(nothing.num_gpu_blocks, std::nullopt);
  EXPECT_EQ(nothing.max_model_len, std::nullopt);
  const CapacityInputs both = capacity_inputs_from_bodies(kExampleLine, std::nullopt);
  EXPECT_EQ(both.num_gpu_blocks, 27645.0);
  EXPECT_EQ(both.block_size, 16.0);
}

// These are the divisors behind seats_at_profile, so changing one shifts the reported capacity:
// with the 442320 tokens used above, 512 gives 863 seats but 2176 gives 203.
TEST(TokensPerRequest, PerProfile) {
  using P = suite::v2::LoadProfile;
  EXPECT_EQ(tokens_per_request(P::Balanced), 512.0);
  EXPECT_EQ(tokens_per_request(P::PrefillHeavy), 2176.0);
  EXPECT_EQ(tokens_per_request(P::DecodeHeavy), 1152.0);
  EXPECT_EQ(tokens_per_request(P::ContextMax), 8320.0);
  EXPECT_EQ(tokens_per_request(P::Vision), 384.0);
}

}  // namespace
}  // namespace tavrin::ladder
