#include "jsonval/jsonval.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tavrin::jsonval {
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


TEST(LossyUtf8Test, ReplacesEachInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                     // truncated: one replacement
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},         // overlong: each byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(in), want);
}

}  // namespace
}  // namespace tavrin::jsonval
