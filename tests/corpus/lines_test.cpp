// The corpus line reader: a line reads the same whichever of its two JSON readers decides it.
#include "corpus/lines.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <string>

namespace tavrin::corpus {
namespace {

using suite::v2::ImageSpec;

struct Read {
  std::string prompt;
  bool declares_images = false;
  std::optional<ImageSpec> declared;
};

Read read_line(LineParser& parser, const std::string& line) {
  // simdjson may read beyond the end of its input, so the line is copied into a padded buffer; the
  // view passed on still covers the line alone.
  const simdjson::padded_string padded(line);
  LineFields fields;
  LineError error;
  EXPECT_TRUE(parser.parse(std::string_view(padded.data(), line.size()), fields, error))
      << line << ": " << error.message;
  return Read{std::string(fields.prompt), fields.declares_images, fields.declared};
}

// The same object with a member whose integer is beyond 64 bits, which the fast reader
// declines, so the general reader decides it.
std::string with_huge_integer(const std::string& object) {
  // Replaces the closing brace, so the object must end in '}' and already have a member:
  // {"prompt":"p"} becomes {"prompt":"p","n":...}.
  return object.substr(0, object.size() - 1) + ",\"n\":123456789012345678901234567890}";
}

TEST(LineParserTest, RepeatedKeyCountsWithItsLastValueOnBothReaders) {
  const ImageSpec vision{1, 336, 336};
  const std::string decl = R"([{"count":1,"width":336,"height":336}])";
  struct Case {
    std::string line;
    std::string prompt;
    // Separate from `declared`: a line can declare images whose spec is unusable, as with a last
    // height of -1, which gives true and nullopt.
    bool declares_images;
    std::optional<ImageSpec> declared;
  };
  // The last value counts even when it is unusable: a prompt of "first" then 5 reads as empty, not
  // as "first". Keys are compared after unescaping, and a nested prompt leaves the outer one
  // alone.
  const Case cases[] = {
      {R"({"prompt":"first","prompt":"second"})", "second", false, std::nullopt},
      {R"({"prompt":"first","prompt":5})", "", false, std::nullopt},
      {R"({"prompt":"first","prompt":""})", "", false, std::nullopt},
      {R"({"prompt":null,"prompt":"second"})", "second", false, std::nullopt},
      {R"({"prompt":"first","pr\u006fmpt":"escaped"})", "escaped", false, std::nullopt},
      {R"({"prompt":"outer","x":{"prompt":"inner"}})", "outer", false, std::nullopt},
      {R"({"prompt":"p","images":)" + decl + R"(,"images":[]})", "p", false, std::nullopt},
      {R"({"prompt":"p","images":[],"images":)" + decl + "}", "p", true, vision},
      {R"({"images":[{"count":2,"count":1,"width":336,"height":336}]})", "", true, vision},
      {R"({"images":[{"count":1,"width":336,"height":336,"height":-1}]})", "", true, std::nullopt},
      {R"({"images":[{"count":1,"width":336,"height":336,"height":7}]})", "", true,
       ImageSpec{1, 336, 7}},
  };
  // One parser serves all the lines, so a value left over from an earlier line would show up as a
  // mismatch in a later one.
  LineParser parser;
  for (const Case& c : cases) {
    for (const std::string& line : {c.line, with_huge_integer(c.line)}) {
      SCOPED_TRACE(line);
      const Read r = read_line(parser, line);
      EXPECT_EQ(r.prompt, c.prompt);
      EXPECT_EQ(r.declares_images, c.declares_images);
      EXPECT_EQ(r.declared, c.declared);
    }
  }
}

}  // namespace
}  // namespace tavrin::corpus
