/*
 * Tests the environment wrappers and the integer parsers. The environment tests set, read and
 * unset variables, then check that the lookup, the snapshot a child would get and the C runtime's
 * copy all agree; on Windows the values pass through UTF-16 on the way. The parser tests check
 * value, any_digits, range_error and whole() for each input.
 */
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/parse_int.h"
#include "platform/wide_text.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using platform::parse_int32;

TEST(Env, SetGetUnsetKeepsEmptyValues) {
  const std::string name = "TAVRIN_TEST_ENV_VAR";
  // Unset first, so a value left over from an earlier run cannot decide the first check.
  platform::env_unset(name);
  EXPECT_FALSE(platform::env_get(name).has_value());
  ASSERT_TRUE(platform::env_set(name, "abc"));
  EXPECT_EQ(platform::env_get(name).value_or("?"), "abc");
  // Setting an empty value keeps the variable present, as opposed to unsetting it.
  ASSERT_TRUE(platform::env_set(name, ""));
  ASSERT_TRUE(platform::env_get(name).has_value());
  EXPECT_EQ(*platform::env_get(name), "");
  ASSERT_TRUE(platform::env_unset(name));
  EXPECT_FALSE(platform::env_get(name).has_value());
  // env_value gives "" for an unset variable, so it cannot tell unset from empty, while env_get
  // can.
  EXPECT_EQ(platform::env_value(name), "");
}

// Values are UTF-8 inside the program and UTF-16 in the Windows environment:
// what cannot be converted reads back with U+FFFD in its place there, bytes
// as they are elsewhere. Every copy agrees: the lookup, the snapshot a child
// would get, and the C runtime's.
TEST(Env, ValuesGoThroughTheWideEnvironment) {
  const std::string name = "TAVRIN_TEST_ENV_WIDE";
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string value;
    std::string read_back_windows;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"CJK and emoji", "\xE4\xB8\xAD\xE6\x96\x87-\xC3\xBC-\xF0\x9F\x98\x80", ""},
      {"Greek and Cyrillic", "\xCE\xA9\xCE\xBC-\xD0\x9F\xD1\x80", ""},
      {"an ANSI byte",
       "a\xB5"
       "b",
       "a" + fffd + "b"},
      {"a character cut short", "\xF0\x9F\x98", fffd + fffd + fffd},
      {"an encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(_WIN32)
    // An empty read_back_windows means the value comes back unchanged on Windows too.
    const std::string want = c.read_back_windows.empty() ? c.value : c.read_back_windows;
#else
    const std::string want = c.value;
#endif
    ASSERT_TRUE(platform::env_set(name, c.value));
    EXPECT_EQ(platform::env_get(name).value_or("(unset)"), want);
    const std::vector<std::string> all = platform::env_snapshot();
    // Exactly one "name=value" entry must appear in the snapshot: neither none nor a duplicate.
    EXPECT_EQ(std::count(all.begin(), all.end(), name + "=" + want), 1);
#if defined(_WIN32)
    const wchar_t* crt = _wgetenv(L"TAVRIN_TEST_ENV_WIDE");
    ASSERT_NE(crt, nullptr);
    // _wgetenv reads the C runtime's wide copy, which is converted back to UTF-8 before comparing.
    EXPECT_EQ(platform::wide_to_utf8(std::u16string(crt, crt + wcslen(crt))), want);
#else
    // On POSIX the bytes come back exactly as they were set, including the ill-formed ones.
    EXPECT_EQ(std::string(std::getenv(name.c_str())), want);
#endif
  }
  ASSERT_TRUE(platform::env_unset(name));
  EXPECT_FALSE(platform::env_get(name).has_value());
}

#if defined(_WIN32)
// Set from outside the program (a parent, the system): the lone halves of a
// surrogate pair read as U+FFFD, a whole pair as its character.
TEST(Env, UnpairedSurrogatesInTheEnvironmentReadAsReplacements) {
  struct Case {
    std::u16string value;
    std::string want;
  } cases[] = {
      {{u'a', char16_t(0xD83D), u'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {{char16_t(0xDE00)}, "\xEF\xBF\xBD"},
      {{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    const std::wstring w(c.value.begin(), c.value.end());
    // The Win32 call writes raw UTF-16 units directly. This puts in unpaired surrogate halves that
    // env_set, which takes UTF-8, would not store.
    ASSERT_TRUE(SetEnvironmentVariableW(L"TAVRIN_TEST_ENV_RAW", w.c_str()));
    EXPECT_EQ(platform::env_get("TAVRIN_TEST_ENV_RAW").value_or("(unset)"), c.want) << c.want;
  }
  platform::env_unset("TAVRIN_TEST_ENV_RAW");
}
#endif

// Leading spaces and a sign are accepted. Trailing characters, including a single space, still
// parse but make whole() false. "" and "abc" give 0 with no digits. Out-of-range input saturates
// at the int32 limits with range_error set, and whole() stays true.
TEST(ParseInt32, ReadsLikeStrtolOnA32BitLong) {
  struct Case {
    const char* text;
    int32_t value;
    bool digits, range, whole;
  } cases[] = {
      {"42", 42, true, false, true},
      {"  -7", -7, true, false, true},
      {"+8", 8, true, false, true},
      {"0012", 12, true, false, true},
      {"12x", 12, true, false, false},
      {"12 ", 12, true, false, false},
      {"", 0, false, false, false},
      {"abc", 0, false, false, false},
      {"2147483647", 2147483647, true, false, true},
      {"2147483648", 2147483647, true, true, true},
      {"-2147483649", -2147483647 - 1, true, true, true},
      {"99999999999999999999999", 2147483647, true, true, true},
  };
  for (const auto& c : cases) {
    auto r = parse_int32(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.any_digits, c.digits) << c.text;
    EXPECT_EQ(r.range_error, c.range) << c.text;
    // whole() is given the text again, so it can check whether parsing reached the end of it.
    EXPECT_EQ(r.whole(c.text), c.whole) << c.text;
  }
}

// 99999999999 is beyond int32 but fits here without a range error. Only input past the int64
// limits saturates and sets range_error.
TEST(ParseInt64, SaturatesAtThe64BitLimits) {
  struct Case {
    const char* text;
    int64_t value;
    bool range, whole;
  } cases[] = {
      {"99999999999", 99999999999, false, true},
      {" +45", 45, false, true},
      {"9223372036854775807", INT64_MAX, false, true},
      {"9223372036854775808", INT64_MAX, true, true},
      {"-9223372036854775809", INT64_MIN, true, true},
      {"-1", -1, false, true},
      {"7 ", 7, false, false},
  };
  for (const auto& c : cases) {
    auto r = platform::parse_int64(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.range_error, c.range) << c.text;
    EXPECT_EQ(r.whole(c.text), c.whole) << c.text;
  }
}
