#include "generator/whitespace.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tavrin::generator {
namespace {

TEST(TrimUnicodeSpace, TrimsWhiteSpaceCodePointsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\x8Ax\xE2\x80\xA8", "x"},  // hair space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"x\xC3\xA9 ", "x\xC3\xA9"},         // multi-byte letter kept whole
      {" \xFF ", "\xFF"},                  // invalid byte: not space, kept
      {"\x80 x \xC2", "\x80 x \xC2"},      // invalid ends stop the trim
      {" \xA0x", "\xA0x"},                 // lone continuation byte is not U+00A0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.in), c.out) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace tavrin::generator
