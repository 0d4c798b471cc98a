// Latency distributions stay exact in count and mean and close in percentiles past their cap.
#include <gtest/gtest.h>

#include "stats.h"

namespace tavrin::sim_engine {
namespace {

TEST(Distribution, ExactThenReservoirBeyondItsCapacity) {
  Distribution d;
  EXPECT_TRUE(d.to_json()["median"].is_null());
  for (double v : {1.0, 2.0, 3.0, 10.0}) d.add(v);
  EXPECT_EQ(d.to_json(), nlohmann::json::parse(R"({"count":4,"mean":4.0,"median":2.5,"p99":9.79})"));

  d.clear();
  const std::uint64_t n = Distribution::kCapacity * 3 / 2;
  double sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    d.add(static_cast<double>(i % 1000));  // uniform over 0..999
    sum += static_cast<double>(i % 1000);
  }
  nlohmann::json j = d.to_json();
  EXPECT_EQ(j["count"], n);
  EXPECT_DOUBLE_EQ(j["mean"].get<double>(), sum / static_cast<double>(n));
  EXPECT_NEAR(j["median"].get<double>(), 499.5, 5.0);
  EXPECT_NEAR(j["p99"].get<double>(), 989.0, 5.0);
}

}  // namespace
}  // namespace tavrin::sim_engine
