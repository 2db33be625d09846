/*
 * Checks the UTF-8 step decoders, the repair writer and the tail test on each class of ill-formed
 * input. `steps` runs a decoder over a whole text and renders every step as code point and length,
 * so one string covers a whole decoding. Strict decode replaces each maximal subpart with one
 * U+FFFD and agrees with utf8::valid. Lenient decode takes a sequence's length from its lead byte
 * and gives the raw bits, while bytewise decode replaces one byte at a time.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/utf8_text.h"
#include "text/utf8.h"

namespace {

// The steps of `fn` over the whole text, as "CP/LEN" each ("!" before a step
// that is not valid), separated by spaces.
template <class Step>
std::string steps(Step fn, std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Each step starts where the previous one ended, so the rendering also shows how many bytes
    // each step consumed.
    const utf8::Step d = fn(s, i);
    char buf[32];
    // The code point is in hex and the length in decimal; a space goes before every step but the
    // first.
    std::snprintf(buf, sizeof buf, "%s%s%X/%u", out.empty() ? "" : " ", d.valid ? "" : "!", d.cp, d.len);
    out += buf;
    i += d.len;
  }
  return out;
}

// One input with the expected renderings of the strict and lenient decoders.
struct Case {
  const char* what;
  std::string_view bytes;
  const char* strict;
  const char* lenient;
};

// Each class of ill-formed input, with the well-formed boundaries beside it.
const Case kCases[] = {
    {"ascii", "A\x7F", "41/1 7F/1", "41/1 7F/1"},
    {"two-byte bounds", "\xC2\x80\xDF\xBF", "80/2 7FF/2", "80/2 7FF/2"},
    {"three-byte bounds", "\xE0\xA0\x80\xEF\xBF\xBF", "800/3 FFFF/3", "800/3 FFFF/3"},
    {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "D7FF/3 E000/3", "D7FF/3 E000/3"},
    {"four-byte bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "10000/4 10FFFF/4", "10000/4 10FFFF/4"},
    {"a real U+FFFD", "\xEF\xBF\xBD", "FFFD/3", "FFFD/3"},
    {"overlong two-byte", "\xC0\x80", "!FFFD/1 !FFFD/1", "!C0/1 !80/1"},
    {"overlong C1", "\xC1\xBF", "!FFFD/1 !FFFD/1", "!C1/1 !BF/1"},
    {"overlong three-byte", "\xE0\x9F\xBF", "!FFFD/1 !FFFD/1 !FFFD/1", "7FF/3"},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", "!FFFD/1 !FFFD/1 !FFFD/1 !FFFD/1", "FFFF/4"},
    {"surrogate", "\xED\xA0\x80", "!FFFD/1 !FFFD/1 !FFFD/1", "D800/3"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", "!FFFD/1 !FFFD/1 !FFFD/1 !FFFD/1", "110000/4"},
    {"lead F5", "\xF5\x80\x80\x80", "!FFFD/1 !FFFD/1 !FFFD/1 !FFFD/1", "!F5/1 !80/1 !80/1 !80/1"},
    {"byte FF",
     "\xFF"
     "A",
     "!FFFD/1 41/1", "!FF/1 41/1"},
    {"lone continuations", "\x80\xBF", "!FFFD/1 !FFFD/1", "!80/1 !BF/1"},
    {"cut at the end, two-byte", "A\xC3", "41/1 !FFFD/1", "41/1 !C3/1"},
    {"cut at the end, three-byte", "\xE2\x82", "!FFFD/2", "!E2/1 !82/1"},
    {"cut at the end, four-byte", "\xF0\x9F\x98", "!FFFD/3", "!F0/1 !9F/1 !98/1"},
    {"subpart of two before ASCII",
     "\xE2\x82"
     "A",
     "!FFFD/2 41/1", "2081/3"},
    {"subpart of three before a lead", "\xF0\x9F\x98\xC3\xA9", "!FFFD/3 E9/2", "1F603/4 !A9/1"},
    {"subpart of one: second byte out of range", "\xF0\x80\x80", "!FFFD/1 !FFFD/1 !FFFD/1", "!F0/1 !80/1 !80/1"},
    // The example of the Unicode standard's U+FFFD substitution practice.
    {"standard example",
     "a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     "61/1 !FFFD/3 !FFFD/2 !FFFD/1 62/1 !FFFD/1 63/1 !FFFD/1 !FFFD/1 64/1",
     "61/1 40021/4 !80/1 A2/2 !80/1 63/1 !80/1 !BF/1 64/1"},
};

TEST(Utf8, StrictAndLenientStepsOverEachClass) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string strict = steps(utf8::decode, c.bytes);
    EXPECT_EQ(strict, c.strict);
    // Lenient steps take the length from the lead byte and use the low bits of the following bytes
    // unchecked, provided enough bytes remain. E2 82 41 gives (2<<12)|(2<<6)|1 = 0x2081 in three
    // bytes, while E2 82 at the end is too short and each byte comes back invalid as itself.
    EXPECT_EQ(steps(utf8::decode_lenient, c.bytes), c.lenient);
    // A text is valid exactly when strict decoding marks no step with "!".
    EXPECT_EQ(utf8::valid(c.bytes), strict.find('!') == std::string::npos);
  }
}

TEST(Utf8, BytewiseStepReplacesOneByteAtATime) {
  // Where strict decoding gives one U+FFFD for the three cut bytes, bytewise gives one per byte;
  // complete characters still decode whole.
  EXPECT_EQ(steps(utf8::decode_bytewise,
                  "\xF0\x9F\x98"
                  "A"),
            "!FFFD/1 !FFFD/1 !FFFD/1 41/1");
  EXPECT_EQ(steps(utf8::decode_bytewise, "\xE2\x82"), "!FFFD/1 !FFFD/1");
  EXPECT_EQ(steps(utf8::decode_bytewise, "\xF0\x9F\x98\x80\xE2\x82\xAC"), "1F600/4 20AC/3");
}

TEST(Utf8, RepairReplacesEachMaximalSubpartAndAppends) {
  std::string out = "kept:";
  // The standard example gets one EF BF BD per maximal subpart: F1 80 80, E1 80, C2, then each
  // lone 80 and BF, six in all, appended after the existing "kept:".
  utf8::append_repaired(&out,
                        "a\xF1\x80\x80\xE1\x80\xC2"
                        "b\x80"
                        "c\x80\xBF"
                        "d");
  EXPECT_EQ(out,
            "kept:a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d");

  const std::string clean = "plain \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD";
  out.clear();
  // Well-formed text, a real U+FFFD included, comes through byte for byte.
  utf8::append_repaired(&out, clean);
  EXPECT_EQ(out, clean);

  out.clear();
  utf8::append_repaired(&out, "\xE2\x82");  // cut short: one replacement for the two bytes
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

TEST(Utf8, CutShortTailIsOnlyAPrefixOfAWellFormedCharacter) {
  const struct {
    std::string_view text;
    std::size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},
      {"a\xE2\x82", 2},
      {"\xF0\x9F\x98", 3},
      {"\xE2\x82\xE2", 1},      // an earlier broken sequence does not matter
      {"\xF0\x9F\x98\x80", 0},  // complete
      {"\xE0\x80", 0},          // overlong: never completes
      {"\xED\xA0", 0},          // surrogate
      {"\xF4\x90", 0},          // past U+10FFFF
      {"\xC0", 0},
      {"\xF5", 0},
      {"\xFF", 0},
      {"\x80\x80\x80", 0},
      {"\xE1\x80\x80\x80", 0},  // a whole character, then a lone continuation
  };
  // cut_short_tail counts the trailing bytes that could still grow into a well-formed character,
  // e.g. 2 for "a" followed by E2 82. It counts 0 when the second byte already breaks the ranges
  // (E0 80, ED A0, F4 90) or when the bytes follow a complete character.
  for (const auto& c : cases) EXPECT_EQ(utf8::cut_short_tail(c.text), c.tail) << testing::PrintToString(c.text);
}

TEST(Utf8, WrittenCodePointsDecodeBackAtTheirSize) {
  for (std::uint32_t cp :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    // Code point 0 is included, and the size check expects its one NUL byte in the string.
    const std::string s = utf8_text(cp);
    ASSERT_EQ(s.size(), utf8::encoded_size(cp)) << cp;
    const utf8::Step d = utf8::decode(s, 0);
    EXPECT_TRUE(d.valid) << cp;
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.len, s.size());
    // Every byte after the first must be a continuation and the lead must not be, so the shape of
    // the encoding is checked as well as its decoding.
    for (std::size_t k = 1; k < s.size(); ++k) EXPECT_TRUE(utf8::is_continuation(s[k]));
    EXPECT_FALSE(utf8::is_continuation(s[0]));
  }
}

}  // namespace
