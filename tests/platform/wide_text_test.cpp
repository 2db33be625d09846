#include <string>

#include <gtest/gtest.h>

#include "platform/wide_text.h"

namespace {

using platform::utf8_to_wide;
using platform::wide_to_utf8;

TEST(WideText, CodePointsAtTheEncodingBoundsGoBothWays) {
  const std::string utf8 =
      "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
      "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
  const std::u16string wide = u"\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF";
  EXPECT_EQ(utf8_to_wide(utf8), wide);
  EXPECT_EQ(wide_to_utf8(wide), utf8);
}

// UTF-8 that is not well-formed gives one U+FFFD per byte, even where a
// longer prefix of a character was valid.
TEST(WideText, EachIllFormedByteIsOneReplacement) {
  EXPECT_EQ(utf8_to_wide("\xF0\x9F\x98"
                         "a"),
            u"\uFFFD\uFFFD\uFFFDa");                                         // cut short
  EXPECT_EQ(utf8_to_wide("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");            // surrogate
  EXPECT_EQ(utf8_to_wide("\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD");  // past U+10FFFF
  EXPECT_EQ(utf8_to_wide("\xE0\x80\xAF"), u"\uFFFD\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(utf8_to_wide("\xFF\xEF\xBF\xBD"), u"\uFFFD\uFFFD");              // a real U+FFFD stays one
}

TEST(WideText, UnpairedSurrogatesBecomeReplacements) {
  const std::u16string lone_high{u'a', char16_t(0xD83D), u'b'};
  const std::u16string lone_low{char16_t(0xDE00)};
  const std::u16string reversed{char16_t(0xDE00), char16_t(0xD83D)};
  const std::u16string high_at_end{char16_t(0xD83D)};
  EXPECT_EQ(wide_to_utf8(lone_high),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(wide_to_utf8(lone_low), "\xEF\xBF\xBD");
  EXPECT_EQ(wide_to_utf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(wide_to_utf8(high_at_end), "\xEF\xBF\xBD");
}

}  // namespace
