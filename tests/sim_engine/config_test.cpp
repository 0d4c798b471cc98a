// Command-line parsing of the engine: values land where they belong, bad input is named.
#include <gtest/gtest.h>

#include "config.h"

namespace tavrin::sim_engine {
namespace {

TEST(SimEngineConfig, FlagsSetTheirValues) {
  // The flags --no-delay and --tool-calls take no value. The first is followed directly by another
  // flag, so swallowing the next argument would break the settings after it.
  ParseResult r = parse_args({"--port", "8123", "--model", "m", "--time-scale", "0.5", "--no-delay",
                              "--finish-mode", "with_usage", "--tokens-per-event", "4", "--reject-images",
                              "415", "--batch-capacity", "3", "--base-step-ms", "7.5", "--per-seq-step-ms",
                              "0", "--prefill-ms-per-1k", "12", "--block-size", "32", "--kv-blocks", "100",
                              "--max-model-len", "3200", "--close-after-stream", "2.5",
                              "--hold-after-done-ms", "500", "--api-key", "k", "--silent-after", "6",
                              "--reasoning-tokens", "12", "--reasoning-field", "reasoning", "--tool-calls"});
  // Stops here on a parse error, because the checks below would only repeat that one failure many
  // times.
  ASSERT_EQ(r.error, "");
  const Config& c = r.config;
  EXPECT_EQ(c.port, 8123);
  EXPECT_EQ(c.model, "m");
  EXPECT_EQ(c.time_scale, 0.5);
  // The scale stays stored as 0.5, yet the factor is zero because --no-delay overrides it.
  EXPECT_EQ(c.delay_factor(), 0.0);
  EXPECT_EQ(c.finish_mode, FinishMode::WithUsage);
  EXPECT_EQ(c.tokens_per_event, 4u);
  EXPECT_EQ(c.reject_images, 415);
  EXPECT_EQ(c.model_params.batch_capacity, 3u);
  EXPECT_EQ(c.model_params.base_step_ms, 7.5);
  EXPECT_EQ(c.model_params.per_seq_step_ms, 0.0);
  EXPECT_EQ(c.model_params.prefill_ms_per_1k, 12.0);
  EXPECT_EQ(c.model_params.block_size, 32u);
  EXPECT_EQ(c.model_params.kv_blocks, 100u);
  // This sits exactly on the limit: 100 blocks of 32 tokens hold 3200, so equality must be
  // accepted.
  EXPECT_EQ(c.model_params.max_model_len, 3200u);
  EXPECT_EQ(c.close_after_stream_ms, 2.5);
  EXPECT_EQ(c.hold_after_done_ms, 500.0);
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.silent_after, 6u);
  EXPECT_EQ(c.reasoning_tokens, 12u);
  EXPECT_EQ(c.reasoning_field, "reasoning");
  EXPECT_TRUE(c.tool_calls);
  EXPECT_EQ(parse_args({}).config.reasoning_field, "reasoning_content");
  // An absent optional differs from a given zero, so leaving the flag out must leave no value at
  // all.
  EXPECT_FALSE(parse_args({}).config.close_after_stream_ms.has_value());
  EXPECT_FALSE(parse_args({}).config.silent_after.has_value());
}

// Each case gives one bad command line and the whole message expected for it. A missing value and
// an empty one are told apart: --port alone needs a value, while an empty --api-key is an invalid
// one, and its message ends after the colon and space. The last two cases have values that are
// fine singly but fail together: a certificate without its key, and 10 blocks of the default size,
// too few for 161 tokens.
TEST(SimEngineConfig, InvalidArgumentsAreNamed) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000"}, "invalid value for --port: 70000"},
      {{"--time-scale", "-1"}, "invalid value for --time-scale: -1"},
      {{"--tokens-per-event", "0"}, "invalid value for --tokens-per-event: 0"},
      {{"--reject-images", "42"}, "invalid value for --reject-images: 42"},
      {{"--silent", "none"}, "invalid value for --silent: none"},
      {{"--close-after-stream", "-1"}, "invalid value for --close-after-stream: -1"},
      {{"--api-key", ""}, "invalid value for --api-key: "},
      {{"--reasoning-field", "thinking"}, "invalid value for --reasoning-field: thinking"},
      {{"--reasoning-tokens", "-2"}, "invalid value for --reasoning-tokens: -2"},
      {{"--tls-cert", "a.pem"}, "--tls-cert and --tls-key go together"},
      {{"--kv-blocks", "10", "--max-model-len", "161"},
       "--kv-blocks x --block-size must hold at least --max-model-len tokens"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(parse_args(args).error, error);
  // Help is reported as a flag in the result, so the caller decides what to do with it.
  EXPECT_TRUE(parse_args({"--help"}).help);
}

}  // namespace
}  // namespace tavrin::sim_engine
