#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/parse_int.h"

using platform::parse_int32;

TEST(Env, SetGetUnsetKeepsEmptyValues) {
  const std::string name = "TAVRIN_TEST_ENV_VAR";
  platform::env_unset(name);
  EXPECT_FALSE(platform::env_get(name).has_value());
  ASSERT_TRUE(platform::env_set(name, "abc"));
  EXPECT_EQ(platform::env_get(name).value_or("?"), "abc");
  ASSERT_TRUE(platform::env_set(name, ""));
  ASSERT_TRUE(platform::env_get(name).has_value());
  EXPECT_EQ(*platform::env_get(name), "");
  ASSERT_TRUE(platform::env_unset(name));
  EXPECT_FALSE(platform::env_get(name).has_value());
  EXPECT_EQ(platform::env_value(name), "");
}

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
    EXPECT_EQ(r.whole(c.text), c.whole) << c.text;
  }
}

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
