/*
 * Pins the suite's seeded generators to exact values and to the limits those values must keep.
 * Session tags and output lengths are compared with fixed results for the suite seed, so a change
 * in the arithmetic shows up even if the new values look plausible. Wider sweeps then check form,
 * range and repeatability, and the raw generator is tested alone.
 */
#include "suite/v2/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using tavrin::suite::v2::kSuiteSeed;
using tavrin::suite::v2::LoadProfile;
namespace rng = tavrin::suite::v2::rng;

TEST(SessionTag, KnownTagsForSuiteSeed) {
  EXPECT_EQ(rng::session_tag(0, kSuiteSeed), "184arpy");
  EXPECT_EQ(rng::session_tag(1, kSuiteSeed), "h0w7wl");
  EXPECT_EQ(rng::session_tag(2, kSuiteSeed), "1ox9z04");
  EXPECT_EQ(rng::session_tag(3, kSuiteSeed), "xtptb7");
}

TEST(SessionTag, ZeroAndLargestValues) {
  // index 0 mixes to 0x9E3779B1; a seed equal to that mix cancels it.
  EXPECT_EQ(rng::session_tag(0, 0x9E3779B1u), "0");
  // (0xFFFFFFFF + 1) wraps to 0, so the tag is the seed itself in base 36.
  EXPECT_EQ(rng::session_tag(0xFFFFFFFFu, 0xFFFFFFFFu), "1z141z3");
  // Here too the index wraps to 0, leaving the seed 35, whose single base 36 digit is z.
  EXPECT_EQ(rng::session_tag(0xFFFFFFFFu, 35), "z");
}

// Seven characters suffice because the largest 32-bit value is 1z141z3 in base 36.
TEST(SessionTag, OnlyLowercaseAlphanumericAtMostSevenChars) {
  for (std::uint32_t i = 0; i < 5000; ++i) {
    const std::string tag = rng::session_tag(i * 7919u, kSuiteSeed);
    ASSERT_FALSE(tag.empty());
    ASSERT_LE(tag.size(), 7u);
    for (char c : tag) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << tag;
    // Leading zeros are not allowed, except that the value zero is the single digit 0.
    ASSERT_TRUE(tag == "0" || tag.front() != '0') << tag;
  }
}

struct LensCase {
  LoadProfile profile;
  std::vector<std::uint32_t> first_eight;
};

// The first three rows rise and fall together: they start at 215, 860 and 107, near one, four and
// one half times the same length. The last two stay at 16, the floor used in the next test.
TEST(SampleOutputLens, FirstEightForSuiteSeed) {
  const LensCase cases[] = {
      {LoadProfile::Balanced, {215, 85, 254, 355, 194, 470, 341, 203}},
      {LoadProfile::DecodeHeavy, {860, 340, 1017, 1420, 777, 1856, 1365, 811}},
      {LoadProfile::Vision, {107, 42, 127, 177, 97, 235, 171, 101}},
      {LoadProfile::PrefillHeavy, {16, 16, 16, 16, 16, 16, 16, 16}},
      {LoadProfile::ContextMax, {16, 16, 16, 16, 16, 16, 16, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rng::sample_output_lens(c.profile, kSuiteSeed, 8), c.first_eight)
        << static_cast<int>(c.profile);
  }
}

TEST(SampleOutputLens, DeterministicPrefixWithinBounds) {
  for (LoadProfile p : tavrin::suite::v2::kAllProfiles) {
    const auto params = rng::output_len_params(p);
    const auto lens = rng::sample_output_lens(p, kSuiteSeed, 1000);
    ASSERT_EQ(lens.size(), 1000u);
    EXPECT_EQ(lens, rng::sample_output_lens(p, kSuiteSeed, 1000));
    const auto ten = rng::sample_output_lens(p, kSuiteSeed, 10);
    // Asking for fewer lengths must only stop the sequence earlier, not change its values.
    EXPECT_TRUE(std::equal(ten.begin(), ten.end(), lens.begin()));
    // Between the floor and the cap; a cap below the floor wins.
    const std::uint32_t lo = std::min<std::uint32_t>(16, params.cap);
    // With a cap of 8, lo would be 8 too, and only the value 8 would pass.
    for (std::uint32_t v : lens) {
      ASSERT_GE(v, lo);
      ASSERT_LE(v, params.cap);
    }
  }
  EXPECT_TRUE(rng::sample_output_lens(LoadProfile::Balanced, kSuiteSeed, 0).empty());
  // The seed matters.
  EXPECT_NE(rng::sample_output_lens(LoadProfile::Balanced, 1, 8),
            rng::sample_output_lens(LoadProfile::Balanced, kSuiteSeed, 8));
}

TEST(Mulberry32, DrawsInUnitInterval) {
  rng::Mulberry32 g(0);
  for (int i = 0; i < 100000; ++i) {
    const double u = g.next();
    ASSERT_GE(u, 0.0);
    // The upper end is excluded: a draw of exactly 1.0 fails.
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
