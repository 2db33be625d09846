/*
 * Checks the ASCII-only helpers for lower-casing, case-insensitive comparison, whitespace and
 * trimming: only 'A'-'Z' fold and only the six C whitespace bytes count as space, so UTF-8
 * sequences, other high bytes and embedded NULs pass through unchanged.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace {

using namespace std::string_view_literals;

// The static_asserts prove the helpers usable in constant expressions; '@' and '[' sit just before
// 'A' and just after 'Z', so an off-by-one range would fail here.
static_assert(ascii_lower('Q') == 'q' && ascii_lower('@') == '@' && ascii_lower('[') == '[');
static_assert(trim_ascii(" \tx y\r\n") == "x y" && iequals_ascii("Content-Type", "content-type"));

// Every byte: only 'A'-'Z' change case, only the six C spaces are spaces.
TEST(Ascii, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Upper case sits 32 below lower case, so 'A' (65) maps to 'a' (97).
    const char lower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ascii_lower(c), lower) << b;
    const bool space = b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
    EXPECT_EQ(is_ascii_space(c), space) << b;
    EXPECT_EQ(kAsciiSpaces.find(c) != std::string_view::npos, space) << b;
  }
}

TEST(Ascii, ToLower) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"AbC-\xC3\x84Z", "abc-\xC3\x84z"},  // the UTF-8 of U+00C4 stays as it is
      {"\xC3\xA4\x80\xFF@[`{", "\xC3\xA4\x80\xFF@[`{"},
      {"A\0Z"sv, "a\0z"sv},
  };
  // The sv literals keep the embedded NUL, so the case with a NUL is three bytes long instead of
  // stopping after its first byte.
  for (const auto& c : cases) EXPECT_EQ(to_lower_ascii(c.in), c.out) << c.in;
}

TEST(Ascii, EqualsIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"KEEP-Alive", "keep-alive", true},
      {"a", "", false},
      {"ab", "abc", false},
      {"\xC3\x84", "\xC3\xA4", false},  // U+00C4 and U+00E4: not ASCII
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Both argument orders are tried, so a shorter first or second argument must give false.
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Ascii, Trim) {
  struct Case {
    std::string_view in, all, space_tab;  // trimmed of kAsciiSpaces; of " \t"
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {" \t\r\n\v\f", "", "\r\n\v\f"},
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b", "\r\n\v\fa b\f\v\n\r"},
      {"a", "a", "a"},
      {"\t a \t", "a", "a"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0 is no ASCII space
      {"\0 x \0"sv, "\0 x \0"sv, "\0 x \0"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.in), c.all) << c.in;
    // The one-argument form trims the same set as passing kAsciiSpaces.
    EXPECT_EQ(trim_ascii(c.in, kAsciiSpaces), c.all) << c.in;
    EXPECT_EQ(trim_ascii(c.in, " \t"), c.space_tab) << c.in;
  }
  // The result is a view into the argument.
  const std::string_view s = "  ab  ";
  EXPECT_EQ(trim_ascii(s).data(), s.data() + 2);
}

}  // namespace
