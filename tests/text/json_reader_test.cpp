/*
 * Holds parse_json_limited to the nlohmann library's strict parser. Every input must be accepted
 * exactly when ordered_json::parse accepts it, and must then give an equal document with the same
 * compact text, duplicate keys and member order included. Builders make deep nesting, long arrays
 * and objects with many keys to probe the limits. The cases place those limits at 512 levels of
 * containers and 100000 members per array or object, counted per container rather than per
 * document. A refused input leaves the output value as it was and sets the error text; the lookup
 * helpers json_member and json_present are checked last.
 */
#include <string>

#include <gtest/gtest.h>

#include "text/json_reader.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// Wraps `inner` in `depth` openers and `depth` closers: nested(2, '[', ']', "1") gives "[[1]]",
// and an empty inner gives bare empty containers.
std::string nested(std::size_t depth, char open, char close, const std::string& inner) {
  std::string s(depth, open);
  s += inner;
  s.append(depth, close);
  return s;
}

// An object whose n keys k0..k(n-1) are all distinct, e.g. n = 2 gives {"k0":0,"k1":1}, so its
// parsed size equals n.
std::string object_with_keys(std::size_t n) {
  std::string s = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

// An array of n zeros with a comma before every element but the first: n = 3 gives [0,0,0] and n =
// 0 gives [].
std::string array_of(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// Accepted exactly when the library's strict parse accepts, into the same document.
void expect_same_as_library(const std::string& d) {
  // With no callback and exceptions turned off, the library returns a discarded value for text it
  // refuses, so is_discarded is the refusal that the reader must match.
  ordered_json want = ordered_json::parse(d, nullptr, false);
  ordered_json got;
  // Asserted so that a disagreement about acceptance stops the helper before the documents are
  // compared.
  ASSERT_EQ(parse_json_limited(d, &got), !want.is_discarded()) << testing::PrintToString(d);
  if (want.is_discarded()) return;
  // Comparing the written text as well catches a number of the wrong kind, such as 1.0 read as the
  // integer 1, which equality between JSON numbers would let pass.
  EXPECT_EQ(json_dumps(got, false), json_dumps(want, false)) << testing::PrintToString(d);
  EXPECT_EQ(got, want) << testing::PrintToString(d);
}

// The result equals the library's own ordered parse, duplicate keys included.
TEST(JsonReader, SameDocumentAsLibraryParse) {
  // Sixty members over 25 keys by i % 25, so k0..k9 appear three times and k10..k24 twice. Each
  // pair ends in a comma, and the nested "z" member, itself full of duplicates, closes the object.
  std::string many_dups = "{";
  for (int i = 0; i < 60; ++i) many_dups += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many_dups += "\"z\":{\"a\":1,\"a\":[2,{\"b\":3,\"b\":4}]}}";
  // Integer edges: 18446744073709551615 is the largest 64-bit unsigned value, while one more than
  // it and -9223372036854775809 fit no 64-bit integer type.
  const std::string docs[] = {
      R"({"z":1,"a":2,"z":3})",
      R"({"a":{"x":1},"b":[1,2,{"c":null}],"a":{"y":2}})",
      R"([1, -2, 3.5, 18446744073709551615, 18446744073709551616, -9223372036854775809, "\u00e9\ud83d\ude00"])",
      R"("text")",
      " 42 ",
      "null",
      many_dups,
      "[1e400]",  // refused by both

  };
  for (const auto& d : docs) expect_same_as_library(d);
}

// The text itself: escapes, UTF-8, numbers, literals, white space, byte order
// mark, NUL bytes and structure, each taken or refused as the library does.
TEST(JsonReader, ReadsTextAsTheLibraryDoes) {
  using namespace std::string_literals;
  // Each case passes only by matching the library, whether taken or refused. The cases with the s
  // suffix are std::string literals, so a NUL byte and the bytes after it stay in the text instead
  // of ending it.
  const std::string docs[] = {
      // escapes
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0000")",
      R"("\u00e9\u4e2d\ud83d\ude00")",
      R"("\uD83D\uDE00")",
      R"("\ud83d")",
      R"("\ud83dx")",
      R"("\ud83d\u0041")",
      R"("\ud83d\ud83d")",
      R"("\ude00")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\x")",
      R"("\")",
      "\"\\",
      R"("a\"b")",
      R"(["\u20ac","x\\"])",
      // each unescaped length at its edges and the surrogate ranges' edges, amid plain text
      R"("a\u007f\u0080b\u07ff\u0800\uFFFFc\ud7ff\ue000\udbff\udfff\ud800\udc00d")",
      R"("\udbff")",
      R"("\udc00")",
      R"("\udfff\u0041")",
      R"("\ud83d\u")",
      R"("\ud83d\ude0")",
      "\"\\ud83d\\",
      R"("x\\\"\/y")",
      // UTF-8 at the edges of the well-formed ranges
      "\"\xc3\xa9\"",
      "\"\xc0\x80\"",
      "\"\xc1\xbf\"",
      "\"\xc2\x80\"",
      "\"\xe0\x9f\xbf\"",
      "\"\xe0\xa0\x80\"",
      "\"\xed\x9f\xbf\"",
      "\"\xed\xa0\x80\"",
      "\"\xef\xbf\xbf\"",
      "\"\xf0\x8f\xbf\xbf\"",
      "\"\xf0\x90\x80\x80\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xc3\"",
      "\"\xe2\x82\"",
      "\"\x80\"",
      "\"\xc3",
      "\"\xf0\x9f\x98",
      "\"a\x1f\"",
      "\"\x7f\"",
      "\xe2\x82\xac",
      // byte order mark and NUL bytes
      "\xef\xbb\xbf{}",
      "\xef\xbb\xbf",
      "\xef\xbb{}",
      " \xef\xbb\xbf{}",
      "\xef\xbb\xbf \"x\"",
      "{}\0junk"s,
      "\0{}"s,
      "[1\0]"s,
      "[1,\0"s,
      "1\0"s,
      "\"a\0\""s,
      // numbers
      "-0",
      "0",
      "-0.0",
      "0.5",
      "1E5",
      "1e+5",
      "1e-5",
      "-",
      "-a",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "1.5e-400",
      "1e400",
      "-1e400",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "0x10",
      "1.0e5",
      "[0,-0,1e2,2.5E-3]",
      "1 2",
      "[-]",
      // literals and white space
      "true",
      "false",
      "null",
      "tru",
      "truex",
      "nulll",
      "[true,false,null]",
      "True",
      " \t\r\n[ 1 , 2 ]\n ",
      "\f1",
      "\v1",
      // structure
      R"({"a":1,})",
      "{,}",
      R"({"a"})",
      R"({"a":})",
      "[,1]",
      "[1 2]",
      R"({"a":1 "b":2})",
      "{1:2}",
      "[[]]",
      "[{}]",
      R"({"a":{}})",
      R"({"":[]})",
      "]",
      "}",
      ":",
      ",",
      "[1]]",
      R"({"a":1}})",
      "[[1,[2]],{}]",
  };
  for (const auto& d : docs) expect_same_as_library(d);
}

// Every two bytes inside a string, every byte after a backslash, and every
// byte in each hex digit of an escape and of a surrogate pair's second half.
TEST(JsonReader, EveryShortStringAsTheLibrary) {
  // This loop checks 67840 documents: 256 escapes of one byte, 2048 single hex-digit swaps and
  // 65536 two-byte strings.
  for (int a = 0; a < 256; ++a) {
    expect_same_as_library(std::string("\"\\") + static_cast<char>(a) + "\"");
    for (std::size_t digit = 0; digit < 4; ++digit) {
      std::string one = "\"\\u00e9\"", pair = "\"\\ud83d\\ude00\"";
      // Index 3 is the first hex digit of the escape in `one`, and index 9 is the first digit of
      // the second escape in `pair`. Both strings are rebuilt each turn, so only one byte differs
      // from a valid text.
      one[3 + digit] = static_cast<char>(a);
      pair[9 + digit] = static_cast<char>(a);
      expect_same_as_library(one);
      expect_same_as_library(pair);
    }
    for (int b = 0; b < 256; ++b)
      expect_same_as_library(std::string("\"") + static_cast<char>(a) + static_cast<char>(b) + "\"");
  }
}

// Depth counts containers only: 512 brackets around nothing or around the scalar 1 are taken. 511
// brackets around an object are also 512 levels and taken, while 512 around one are 513. Length
// counts per container, so two arrays of 100000 inside a third are taken.
TEST(JsonReader, Limits) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {nested(512, '[', ']', ""), true},
      {nested(513, '[', ']', ""), false},
      {nested(511, '[', ']', "{\"a\":1}"), true},
      {nested(512, '[', ']', "{\"a\":1}"), false},
      {nested(512, '[', ']', "1"), true},
      {array_of(100000), true},
      {array_of(100001), false},
      {object_with_keys(100000), true},
      {object_with_keys(100001), false},
      {"[" + array_of(100000) + "," + array_of(100000) + "]", true},
  };
  for (const auto& c : cases) {
    // The sentinel shows that a refused text leaves the output untouched.
    ordered_json v = "untouched";
    std::string err;
    EXPECT_EQ(parse_json_limited(c.text, &v, &err), c.ok) << c.text.substr(0, 40) << " size " << c.text.size();
    if (!c.ok) {
      EXPECT_EQ(v, "untouched");
      EXPECT_FALSE(err.empty());
    }
  }
}

TEST(JsonReader, RefusesInvalidText) {
  // Texts that must be refused outright: empty and blank input, content after a complete value, a
  // raw tab in a string and a lone surrogate escape. The NUL case gives its length, so the byte is
  // kept.
  const std::string bad[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\":1} x",
      "[1][2]",
      "nul",
      "'a'",
      "{a:1}",
      "[1e]",
      std::string("\"\xff\""),
      std::string("\"a\0b\"", 5),
      "\"\\ud800\"",
      "\"tab\there\"",
  };
  for (const auto& b : bad) {
    // The 7 must survive every refusal.
    ordered_json v = 7;
    EXPECT_FALSE(parse_json_limited(b, &v)) << b;
    EXPECT_EQ(v, 7) << b;
  }
}

TEST(JsonReader, LargeObjectKeepsOrderAndDuplicates) {
  // Dropping the closing brace and appending two members makes k7 and k49999 appear twice.
  std::string s = object_with_keys(50000);
  s.pop_back();
  s += ",\"k7\":\"last\",\"k49999\":null}";
  ordered_json v;
  ASSERT_TRUE(parse_json_limited(s, &v));
  // Duplicates add no members: the later value replaces the earlier one in its first position. So
  // k7 stays at index 7 holding "last", and k49999 stays last, now null.
  ASSERT_EQ(v.size(), 50000u);
  // The object is viewed as its underlying container so that members can be read by position.
  const auto& members =
      static_cast<const ordered_json::object_t::Container&>(v.get_ref<const ordered_json::object_t&>());
  EXPECT_EQ(members[0].first, "k0");
  EXPECT_EQ(members[7].first, "k7");
  EXPECT_EQ(members[7].second, "last");
  EXPECT_EQ(members.back().first, "k49999");
  EXPECT_TRUE(members.back().second.is_null());
}

// A member is found by key in an object only; null counts for json_member and not for json_present.
TEST(JsonReader, MemberLookups) {
  // A number, a null and an empty object; the empty object counts as present, only the null does
  // not.
  const ordered_json obj = {{"a", 1}, {"n", nullptr}, {"e", ordered_json::object()}};
  struct Case {
    const char* key;
    bool member, present;
  } cases[] = {{"a", true, true}, {"n", true, false}, {"e", true, true}, {"A", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(json_member(obj, c.key) != nullptr, c.member) << c.key;
    EXPECT_EQ(json_present(obj, c.key) != nullptr, c.present) << c.key;
  }
  // The pointer returned points at the member inside obj itself.
  EXPECT_EQ(json_member(obj, "a"), &obj["a"]);
  // Null, an array holding the key as a string, and a string equal to the key all give nullptr, so
  // only objects are searched.
  for (const ordered_json& not_object : {ordered_json(nullptr), ordered_json::array({"a"}), ordered_json("a")}) {
    EXPECT_EQ(json_member(not_object, "a"), nullptr) << not_object.dump();
    EXPECT_EQ(json_present(not_object, "a"), nullptr) << not_object.dump();
  }
  // A writable member of either JSON type.
  nlohmann::json plain = {{"k", "v"}};
  // json_present also takes a plain nlohmann::json and returns a pointer through which the member
  // can be changed in place.
  nlohmann::json* k = json_present(plain, "k");
  ASSERT_NE(k, nullptr);
  *k = 2;
  EXPECT_EQ(plain.dump(), "{\"k\":2}");
}

}  // namespace
