/*
 * Pins the exact text that JSON values are written as, and the numeric helpers whose results end
 * up in that text. Lists of doubles go through mean and percentile, which give an empty optional
 * when no finite value is left; opt_num then turns an empty or non-finite result into null. The
 * error display texts are compared character for character too. The last test checks the float
 * writer against the JSON library's own output, first on chosen values and then on a repeatable
 * pseudo-random sweep.
 */
#include "jsonval/jsonval.h"

#include <cmath>
#include <cstring>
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
  // Byte order puts "_" (0x5F) before "a" (0x61) and "Z" (0x5A) before "m", whatever the insertion
  // order. Whole floats keep their ".0", so 2.0 does not read back as an integer.
  EXPECT_EQ(dump_compact(j),
            R"({"_":4294967295,"a":{"Z":0.99,"m":-3,"z":2.0},"b":1,"c":1000.0,"d":0.1,"e":12.35})");
  EXPECT_EQ(dump_pretty(Json{{"b", Json::array({1})}, {"a", 0.05}}),
            "{\n  \"a\": 0.05,\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonWriting, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because "b" is a hex digit and would otherwise be taken into the \xff
  // escape. Byte 0xFF cannot occur in UTF-8, so it comes out as U+FFFD, the bytes EF BF BD.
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
  // Non-finite values are dropped before anything is computed: {5, NaN, 1} becomes 1 and 5, whose
  // median and mean are both 3. Input need not be sorted, and p runs from 0 (minimum) to 100
  // (maximum).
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
  // The percentile interpolates between neighbours: rank 0.99 * 3 = 2.97 lies between 3 and 4,
  // giving 3.97. That is not exact in binary, hence the tolerance.
  EXPECT_NEAR(*percentile(v, 99), 3.97, 1e-12);
}

TEST(Statistics, MeanOverflowIsWrittenAsNull) {
  const double big = std::numeric_limits<double>::max();
  // Both inputs are finite, so the filter keeps them, yet their sum exceeds the double range. The
  // mean is therefore present but infinite, and it is opt_num that keeps it out of the JSON.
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
  // A document that is not an object gives an empty result, just like a missing key, so callers
  // need not check the type first.
  EXPECT_EQ(num(nullptr, "i"), std::nullopt);
  EXPECT_EQ(num(Json::array({1}), "i"), std::nullopt);
}

TEST(Statistics, OptNumAndRounding) {
  EXPECT_EQ(dump_compact(opt_num(2.0)), "2.0");
  EXPECT_TRUE(opt_num(std::nullopt).is_null());
  EXPECT_TRUE(opt_num(kNaN).is_null());
  EXPECT_EQ(round_to(12.3456, 2), 12.35);
  EXPECT_EQ(round_to(1339.5, 0), 1340.0);
  // Halves round away from zero: -0.25 scales to -2.5 and becomes -3, where rounding to even would
  // give -0.2.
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

// Every float in the fewest digits that read back as the same double, on every path (the
// protocol lines, the saved files, the pretty documents), laid out as the JSON library lays
// out its own floats; strings, integers and structure exactly as the library writes them.
TEST(DumpShortest, FloatsAreShortestAndTheRestAsTheLibraryWrites) {
  using tavrin::jsonval::Json;
  using tavrin::jsonval::dump_compact;
  using tavrin::jsonval::dump_pretty;
  using tavrin::jsonval::dump_shortest;
  using tavrin::jsonval::round_to;
  // The layout changes with magnitude: 123456789012345.0 stays plain while 1e15 takes an exponent,
  // and 0.0001 stays plain while 1e-5 becomes 1e-05. Negative zero keeps its sign.
  const std::pair<double, const char*> floats[] = {
      {5.241615466666667, "5.241615466666667"},  // the library writes 5.2416154666666666
      {round_to(0.70379123, 6), "0.703791"},
      {round_to(0.301037999, 6), "0.301038"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.0, "100000.0"},
      {1e15, "1e+15"},
      {123456789012345.0, "123456789012345.0"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1.5e300, "1.5e+300"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : floats) {
    EXPECT_EQ(dump_compact(Json(value)), text);
    EXPECT_EQ(dump_pretty(Json::array({value})), std::string("[\n  ") + text + "\n]");
    EXPECT_EQ(dump_shortest(Json(value)), text);
  }
  EXPECT_EQ(dump_compact(Json{{"mean_ttft_ms", 5.241615466666667}}),
            R"({"mean_ttft_ms":5.241615466666667})");
  // The floats here have the same shortest text in both writers, so the whole document can be
  // compared with the library's dump, including escapes, empty containers and the largest 64-bit
  // unsigned integer.
  const Json mixed = {{"b", 75.0}, {"a", {1, -2.5, nullptr, "x\"\n\u00e9"}}, {"d", 1e-7},
                      {"e", true}, {"f", Json::object()}, {"g", Json::array()},
                      {"k\u00e9\ty", {{"n", -3}, {"u", std::uint64_t{18446744073709551615u}}}}};
  EXPECT_EQ(dump_compact(mixed), mixed.dump());
  EXPECT_EQ(dump_pretty(mixed), mixed.dump(2));
  // Over doubles of every magnitude: never more digits than the library writes, fewer where
  // it adds one, and always the same double read back.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  int shorter = 0;
  for (int i = 0; i < 200000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double v = 0;
    std::memcpy(&v, &state, sizeof v);
    // NaN and infinity are written as null, which could not be read back as a double below.
    if (!std::isfinite(v)) continue;
    // Even rounds swap the raw bit pattern for an ordinary-looking figure: the top 53 bits give a
    // fraction in [0, 1), scaled to 10000 and rounded to six decimals.
    if (i % 2 == 0) v = round_to(std::ldexp(static_cast<double>(state >> 11), -53) * 1e4, 6);
    const std::string ours = dump_compact(Json(v));
    const std::string library = Json(v).dump();
    ASSERT_EQ(Json::parse(ours).get<double>(), v) << ours;
    // Where both are shortest, the digits nearest the double may differ from the library's.
    ASSERT_LE(ours.size(), library.size()) << ours << " " << library;
    if (ours.size() < library.size()) ++shorter;
  }
  // Without at least one shorter result, the sweep would also pass if the writer simply returned
  // the library's text.
  EXPECT_GT(shorter, 0);
}

}  // namespace
