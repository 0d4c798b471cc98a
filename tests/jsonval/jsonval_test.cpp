#include "jsonval/jsonval.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.h"

namespace tavrin::jsonval {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JsonWriting, KeysInByteOrderAtEveryLevelAndShortestFloats) {
  Json j;
  j["b"] = 1;
  j["a"] = Json{{"z", 2.0}, {"Z", 0.99}, {"m", -3}};
  j["_"] = std::uint64_t{4294967295u};
  j["c"] = 1000.0;
  j["d"] = 0.1;
  j["e"] = 12.35;
  EXPECT_EQ(dump_compact(j),
            R"({"_":4294967295,"a":{"Z":0.99,"m":-3,"z":2.0},"b":1,"c":1000.0,"d":0.1,"e":12.35})");
  EXPECT_EQ(dump_pretty(Json{{"b", Json::array({1})}, {"a", 0.05}}),
            "{\n  \"a\": 0.05,\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonWriting, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string("a\xff" "b");
  EXPECT_EQ(dump_compact(j), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Statistics, MeanAndPercentile) {
  struct Case {
    std::vector<double> values;
    double p;
    std::optional<double> pct;
    std::optional<double> mean;
  };
  const std::vector<Case> cases = {
      {{}, 50, std::nullopt, std::nullopt},
      {{kNaN, kInf, -kInf}, 99, std::nullopt, std::nullopt},
      {{7.5}, 99, 7.5, 7.5},
      {{1, 2, 3, 4}, 50, 2.5, 2.5},
      {{4, 3, 2, 1}, 0, 1.0, 2.5},
      {{4, 3, 2, 1}, 100, 4.0, 2.5},
      {{1, 2, 3}, 50, 2.0, 2.0},
      {{5, kNaN, 1}, 50, 3.0, 3.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentile(c.values, c.p), c.pct);
    EXPECT_EQ(mean(c.values), c.mean);
  }
  const std::vector<double> v = {1, 2, 3, 4};
  EXPECT_NEAR(*percentile(v, 99), 3.97, 1e-12);
}

TEST(Statistics, MeanOverflowIsWrittenAsNull) {
  const double big = std::numeric_limits<double>::max();
  const std::vector<double> v = {big, big};
  ASSERT_TRUE(mean(v).has_value());
  EXPECT_TRUE(std::isinf(*mean(v)));
  EXPECT_TRUE(opt_num(mean(v)).is_null());
}

TEST(Statistics, NumReadsOnlyFiniteNumbers) {
  const Json obj = {{"i", 5}, {"u", std::uint64_t{7}}, {"f", 2.5}, {"s", "5"}, {"n", nullptr}};
  EXPECT_EQ(num(obj, "i"), 5.0);
  EXPECT_EQ(num(obj, "u"), 7.0);
  EXPECT_EQ(num(obj, "f"), 2.5);
  EXPECT_EQ(num(obj, "s"), std::nullopt);
  EXPECT_EQ(num(obj, "n"), std::nullopt);
  EXPECT_EQ(num(obj, "missing"), std::nullopt);
  EXPECT_EQ(num(nullptr, "i"), std::nullopt);
  EXPECT_EQ(num(Json::array({1}), "i"), std::nullopt);
}

TEST(Statistics, OptNumAndRounding) {
  EXPECT_EQ(dump_compact(opt_num(2.0)), "2.0");
  EXPECT_TRUE(opt_num(std::nullopt).is_null());
  EXPECT_TRUE(opt_num(kNaN).is_null());
  EXPECT_EQ(round_to(12.3456, 2), 12.35);
  EXPECT_EQ(round_to(1339.5, 0), 1340.0);
  EXPECT_EQ(round_to(-0.25, 1), -0.3);
  EXPECT_EQ(round_to(255.0, 1), 255.0);
}

TEST(ErrorKinds, DisplayTexts) {
  EXPECT_EQ(BenchError::usage("--job is required").failure_line(),
            "[bench] harness failure: usage error: --job is required\n");
  EXPECT_EQ(BenchError::unsupported_suite("bench-v3").display(),
            "suite version bench-v3 is not supported by this binary");
  EXPECT_EQ(BenchError::engine("HTTP client init: boom").display(),
            "engine produced no measurable response: HTTP client init: boom");
  EXPECT_EQ(BenchError::job_read("x").display(), "job file could not be read: x");
  EXPECT_EQ(BenchError::job_json("x").display(), "job file is not valid JSON: x");
  EXPECT_EQ(BenchError::job_invalid("x").display(), "job is invalid: x");
  EXPECT_EQ(BenchError::corpus("x").display(), "corpus error: x");
}

}  // namespace
}  // namespace tavrin::jsonval

namespace {

// Saved figures keep six decimals as written: each float in its shortest round-trip form,
// where the library's writer would add a digit.
TEST(DumpShortest, FloatsAreShortestAndTheRestAsTheLibraryWrites) {
  using tavrin::jsonval::Json;
  using tavrin::jsonval::dump_compact;
  using tavrin::jsonval::dump_shortest;
  using tavrin::jsonval::round_to;
  EXPECT_EQ(dump_shortest(Json(round_to(0.70379123, 6))), "0.703791");
  EXPECT_EQ(dump_shortest(Json(round_to(0.301037999, 6))), "0.301038");
  const Json mixed = {{"b", 75.0}, {"a", {1, -2.5, nullptr, "x\"\n"}}, {"d", 1e-7}, {"e", true},
                      {"f", Json::object()}};
  EXPECT_EQ(dump_shortest(mixed), dump_compact(mixed));
  EXPECT_EQ(Json::parse(dump_shortest(Json(0.1 + 0.2))).get<double>(), 0.1 + 0.2);
}

}  // namespace
