/*
 * Checks how arrival schedules are drawn and the two figures read back from instants: the rate and
 * the coefficient of variation of the gaps. The schedule tests draw offsets from a process, a
 * rate, a shape and a fixed seed, then measure long draws with those same two functions. The last
 * test pins the functions themselves on instants small enough to work by hand.
 */
#include "arrival/arrival.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrin::arrival {
namespace {

TEST(ArrivalProcess, NamesReadBackExactly) {
  for (Process p : {Process::Poisson, Process::Gamma, Process::Constant}) {
    EXPECT_EQ(parse_process(process_name(p)), p);
  }
  EXPECT_FALSE(parse_process("Poisson"));
  EXPECT_FALSE(parse_process(""));
}

struct ShapeCase {
  const char* name;
  ProcessSpec spec;
  double cv;         // coefficient of variation the gaps should show
  double tolerance;  // on the CV, sized for 20,000 gaps
};

// Over many draws each process gives its mean rate and the spread of gaps it is defined by.
TEST(ArrivalSchedule, ProcessesShowTheirRateAndSpread) {
  // For gamma gaps the CV is 1/sqrt(k): k=4 gives 0.5 and k=0.25 gives 2. Constant gaps have no
  // spread, so their tolerance covers rounding alone.
  const ShapeCase cases[] = {
      {"constant", {Process::Constant, 250.0, 1.0}, 0.0, 1e-6},
      {"poisson", {Process::Poisson, 250.0, 1.0}, 1.0, 0.03},
      {"gamma k=1 is poisson", {Process::Gamma, 250.0, 1.0}, 1.0, 0.03},
      {"gamma k=4", {Process::Gamma, 2000.0, 4.0}, 0.5, 0.02},
      {"gamma k=0.25 bursts", {Process::Gamma, 10.0, 0.25}, 2.0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto offsets = draw_schedule(c.spec, 20001, 20260711);
    ASSERT_EQ(offsets.size(), 20001u);
    EXPECT_EQ(offsets.front().count(), 0);
    for (std::size_t i = 1; i < offsets.size(); ++i) ASSERT_GE(offsets[i], offsets[i - 1]);
    const auto seconds = offsets_seconds(offsets);
    const double rate = *instants_rate(seconds);
    // The mean of 20,000 gaps strays by about cv/sqrt(20000), or 0.7% at a CV of 1, so 3% is some
    // four such deviations.
    EXPECT_NEAR(rate / c.spec.rate, 1.0, c.cv * 0.03 + 1e-6);
    EXPECT_NEAR(*gap_cv(seconds), c.cv, c.tolerance);
  }
}

TEST(ArrivalSchedule, SameSeedSameInstantsOtherSeedOthers) {
  const ProcessSpec spec{Process::Gamma, 100.0, 2.0};
  const auto a = draw_schedule(spec, 500, point_seed(20260711, 3));
  EXPECT_EQ(a, draw_schedule(spec, 500, point_seed(20260711, 3)));
  EXPECT_NE(a, draw_schedule(spec, 500, point_seed(20260711, 4)));
  // A shorter schedule is the start of a longer one.
  const auto head = draw_schedule(spec, 10, point_seed(20260711, 3));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), a.begin()));
}

TEST(ArrivalSchedule, ConstantGapsAreExact) {
  const auto offsets = draw_schedule({Process::Constant, 2000.0, 1.0}, 4, 1);
  ASSERT_EQ(offsets.size(), 4u);
  // 2,000 a second is a gap of 0.5 ms, counted here in nanoseconds; the fourth request comes after
  // three gaps.
  EXPECT_EQ(offsets[1].count(), 500'000);
  EXPECT_EQ(offsets[3].count(), 1'500'000);
  EXPECT_TRUE(draw_schedule({Process::Poisson, 5.0, 1.0}, 0, 1).empty());
  EXPECT_EQ(draw_schedule({Process::Poisson, 5.0, 1.0}, 1, 1), std::vector<Offset>{Offset(0)});
}

TEST(ArrivalInstants, RateAndSpreadNeedEnoughInstants) {
  const std::vector<double> none;
  const std::vector<double> one{1.0};
  const std::vector<double> two{1.0, 1.5};
  const std::vector<double> same{2.0, 2.0, 2.0};
  const std::vector<double> uneven{0.0, 1.0, 3.0};
  EXPECT_FALSE(instants_rate(none));
  EXPECT_FALSE(instants_rate(one));
  EXPECT_DOUBLE_EQ(*instants_rate(two), 2.0);
  // Equal instants span no time, so there is nothing to divide by.
  EXPECT_FALSE(instants_rate(same));
  EXPECT_FALSE(gap_cv(two));  // one gap has no spread
  EXPECT_FALSE(gap_cv(same));
  // Gaps 1 and 2: mean 1.5, sample deviation sqrt(0.5).
  EXPECT_NEAR(*gap_cv(uneven), std::sqrt(0.5) / 1.5, 1e-12);
}

}  // namespace
}  // namespace tavrin::arrival
