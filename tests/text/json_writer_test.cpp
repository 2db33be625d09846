/*
 * Checks that the writer produces the same text as CPython. py_float_repr is matched against a
 * generated table of repr results, and the tests also cover non-finite floats and integer text at
 * the 64-bit edges. json_dumps is checked in compact and spaced form against json.dumps with
 * ensure_ascii off, json_escape on bad bytes and binary values, and py_repr and py_str for Python
 * literal syntax. Documents come from parse_json_limited, so reading and writing are exercised
 * together.
 */
#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "text/json_reader.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// A double given by its exact bit pattern, paired with the text CPython's repr gives for it.
struct FloatCase {
  std::uint64_t bits;
  const char* repr;
};

// CPython repr(float) for the listed cases, powers of ten around the form
// switches, subnormals and random bit patterns (see json_float_table.py).
const FloatCase kFloatTable[] = {
#include "json_float_table.inc"
};

// A parse failure is recorded but the value is still returned, so the remaining checks of a case
// still run.
ordered_json parse(std::string_view text) {
  ordered_json v;
  EXPECT_TRUE(parse_json_limited(text, &v)) << text;
  return v;
}

TEST(JsonWriter, FloatReprMatchesPython) {
  int failures = 0;
  for (const auto& c : kFloatTable) {
    // bit_cast turns the stored pattern back into the exact double, subnormals included.
    double x = std::bit_cast<double>(c.bits);
    std::string got = py_float_repr(x);
    if (got != c.repr) {
      // Failures are all counted, but only the first 19 are printed to keep the output short on a
      // large table; the final EXPECT still fails on any count above zero.
      if (++failures < 20) ADD_FAILURE() << std::hex << c.bits << ": " << got << " != " << c.repr;
    }
    // Inside documents floats use the same text.
    if (got == c.repr) {
      EXPECT_EQ(json_dumps(ordered_json(x), false), c.repr);
    }
  }
  EXPECT_EQ(failures, 0);
}

// Non-finite values are written as zero with their sign kept: -inf, and a NaN with its sign bit
// set, both give "-0.0".
TEST(JsonWriter, FloatReprNonFiniteAndZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(py_float_repr(0.0), "0.0");
  EXPECT_EQ(py_float_repr(-0.0), "-0.0");
  EXPECT_EQ(py_float_repr(inf), "0.0");
  EXPECT_EQ(py_float_repr(-inf), "-0.0");
  EXPECT_EQ(py_float_repr(nan), "0.0");
  EXPECT_EQ(py_float_repr(-nan), "-0.0");
  EXPECT_EQ(json_dumps(ordered_json::array({inf, nan}), false), "[0.0,0.0]");
}

TEST(JsonWriter, IntRepr) {
  // Both ends of the two integer kinds: the int64 minimum, whose magnitude does not fit int64, and
  // the uint64 maximum.
  EXPECT_EQ(py_int_repr(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(py_int_repr(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(py_int_repr(-7), "-7");
  EXPECT_EQ(py_int_repr(0u), "0");
}

// Expected texts are CPython's json.dumps(v, ensure_ascii=False, separators=...).
TEST(JsonWriter, DumpsMatchesPython) {
  struct Case {
    const char* input;
    const char* compact;
    const char* spaced;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,0.5],"c":"x\ny"})", R"({"a":1,"b":[true,null,0.5],"c":"x\ny"})",
       R"({"a": 1, "b": [true, null, 0.5], "c": "x\ny"})"},
      {R"({"z":1,"a":{"y":[1,[2,[]],{}],"b":{}},"m":[]})", R"({"z":1,"a":{"y":[1,[2,[]],{}],"b":{}},"m":[]})",
       R"({"z": 1, "a": {"y": [1, [2, []], {}], "b": {}}, "m": []})"},
      {R"({"s":"q\"b\\s/\u0001\u001f\b\f\r\t\u007f\u00e9\u4e2d\ud83d\ude00"})",
       "{\"s\":\"q\\\"b\\\\s/\\u0001\\u001f\\b\\f\\r\\t\x7f\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"}",
       "{\"s\": \"q\\\"b\\\\s/\\u0001\\u001f\\b\\f\\r\\t\x7f\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"}"},
      // 100000000000000000000 does not fit 64 bits: it was read as a float.
      {"[-1, 0, 18446744073709551615, -9223372036854775808, 9223372036854775807, 100000000000000000000, 1e16, "
       "1.0, -0.0, 1e-5]",
       "[-1,0,18446744073709551615,-9223372036854775808,9223372036854775807,1e+20,1e+16,1.0,-0.0,1e-05]",
       "[-1, 0, 18446744073709551615, -9223372036854775808, 9223372036854775807, 1e+20, 1e+16, 1.0, -0.0, "
       "1e-05]"},
  };
  for (const auto& c : cases) {
    ordered_json v = parse(c.input);
    EXPECT_EQ(json_dumps(v, false), c.compact) << c.input;
    EXPECT_EQ(json_dumps(v, true), c.spaced) << c.input;
  }
}

TEST(JsonWriter, EscapeCopiesInvalidUtf8AndSkipsBinary) {
  std::string out;
  json_escape(std::string("\xff\xc3\x41\x1f\x00", 5), out);
  EXPECT_EQ(out, std::string("\"\xff\xc3\x41\\u001f\\u0000\""));

  ordered_json v = ordered_json::array({1, ordered_json::binary({1, 2}), 2});
  // A binary value writes nothing: inside an array it leaves an empty slot between commas, and on
  // its own it gives an empty string.
  EXPECT_EQ(json_dumps(v, false), "[1,,2]");
  EXPECT_EQ(json_dumps(ordered_json::binary({1}), false), "");
}

TEST(JsonWriter, PyRepr) {
  struct Case {
    ordered_json value;
    const char* repr;
  };
  // Quoting follows Python: double quotes when the text holds ' but no ", otherwise single quotes
  // with ' escaped. Controls, U+007F, U+0080 and U+00A0 become one \x escape per character, while
  // printable non-ASCII and bytes that do not begin a complete sequence are copied.
  const Case cases[] = {
      {parse(R"({"a":[1,2.0,null,true]})"), "{'a': [1, 2.0, None, True]}"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"back\\slash", "'back\\\\slash'"},
      {"", "''"},
      {"\t\r\n", "'\\t\\r\\n'"},
      {"\x07", "'\\x07'"},
      {"\x7f", "'\\x7f'"},
      {"\xc2\xa0", "'\\xa0'"},  // U+00A0: one escape for the character
      {"\xc2\x80", "'\\x80'"},
      {"\xc3\xa9\xe4\xb8\xad", "'\xc3\xa9\xe4\xb8\xad'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"a\x80z", "'a\\x80z'"},     // stray continuation byte
      {"\xff", "'\xff'"},          // not a lead byte: copied
      {"\xc3\x41", "'\xc3\x41'"},  // continuation not checked
      {"\xe4\xb8", "'\xe4\xb8'"},  // lead without enough bytes: bytes kept
      {ordered_json::array({false, -3, 1e16, "x"}), "[False, -3, 1e+16, 'x']"},
      {ordered_json::binary({1}), "None"},
  };
  for (const auto& c : cases) {
    // Starting with "<" checks that py_repr appends to what is already in `out`.
    std::string out = "<";
    py_repr(c.value, out);
    EXPECT_EQ(out, std::string("<") + c.repr) << c.repr;
  }
}

TEST(JsonWriter, PyStr) {
  // py_str leaves a string unquoted and writes other values as py_repr does.
  EXPECT_EQ(py_str("it's"), "it's");
  EXPECT_EQ(py_str(ordered_json()), "None");
  EXPECT_EQ(py_str(parse(R"({"k":"v","n":[0.5]})")), "{'k': 'v', 'n': [0.5]}");
}

}  // namespace
