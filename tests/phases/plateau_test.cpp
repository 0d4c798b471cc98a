/*
 * Checks two helpers from phases.h by value: the rule that says throughput has levelled off,
 * driven by a table of optional inputs, and the notice for a model name that an engine does not
 * list, compared as whole strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "phases/phases.h"

namespace {

using tavrin::phases::is_plateau;

TEST(Plateau, ReachingNinetyFivePercentOfTheMaximumEndsTheLadder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A rounded decimal here could land on a neighbouring double, and the first two rows sit exactly
  // on the boundary and one step below it.
  const double share = 0.95 * 1234.5;  // the product the rule itself forms
  struct Case {
    const char* name;
    std::optional<double> throughput;
    std::optional<double> t_max;
    bool plateau;
  };
  // Absent values, NaN and a maximum of 0 or less must give false. Without the check on the
  // maximum, 0 >= 0.95 * 0 would count as a plateau.
  const Case cases[] = {
      {"exactly 0.95 of the maximum", share, 1234.5, true},
      {"just below", std::nextafter(share, 0.0), 1234.5, false},
      {"above the maximum", 2000.0, 1234.5, true},
      {"0.95 of 100", 95.0, 100.0, true},
      {"maximum not above 0", 0.0, 0.0, false},
      {"negative maximum", 5.0, -1.0, false},
      {"no point at the maximum", 10.0, std::nullopt, false},
      {"point without throughput", std::nullopt, 10.0, false},
      {"NaN throughput", nan, 10.0, false},
      {"NaN maximum", 10.0, nan, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plateau(c.throughput, c.t_max), c.plateau) << c.name;
  }
}

}  // namespace

namespace {

// A model the engine does not list is said with what it lists (at most five names, quoted).
TEST(UnlistedModel, NoticeNamesWhatTheEngineLists) {
  using tavrin::phases::unlisted_model_notice;
  EXPECT_EQ(unlisted_model_notice("m", {"a", "m"}), std::nullopt);
  EXPECT_EQ(unlisted_model_notice("m", {"a"}),
            "[bench] the engine does not list the model \"m\" (it lists \"a\"); an engine that "
            "ignores the name answers as if it were right\n");
  // Six names are one over the limit, so the last gives way to the total.
  EXPECT_EQ(unlisted_model_notice("M", {"a", "b", "c", "d", "e", "m\n"}),
            "[bench] the engine does not list the model \"M\" (it lists \"a\", \"b\", \"c\", "
            "\"d\", \"e\", ... (6 in all)); an engine that ignores the name answers as if it "
            "were right\n");
}

}  // namespace
