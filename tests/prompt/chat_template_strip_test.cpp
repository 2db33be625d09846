// py_isspace and py_strip against CPython (tests/fixtures/py_strip_cases.json,
// written by gen_py_strip_cases.py), plus the broken-UTF-8 rules.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "prompt/chat_template.h"
#include "support/utf8_text.h"
#include "tokenizer/tokenizer_encode_stages.h"

namespace {

nlohmann::ordered_json load_cases() {
  std::ifstream in(std::string(TAVRIN_FIXTURES_DIR) + "/py_strip_cases.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::ordered_json::parse(ss.str());
}

TEST(PyStrip, MatchesCPythonOverEveryCodePoint) {
  const auto doc = load_cases();
  std::set<std::uint32_t> ws;
  for (const auto& c : doc.at("whitespace")) ws.insert(c.get<std::uint32_t>());
  ASSERT_FALSE(ws.empty());
  const std::string pad = " \xE3\x80\x80";  // blank and U+3000
  int mismatches = 0;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF && mismatches < 10; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const bool space = ws.count(cp) != 0;
    if (py_isspace(cp) != space) {
      ADD_FAILURE() << "py_isspace " << cp;
      ++mismatches;
    }
    const std::string c = utf8_text(cp);
    const std::string got = py_strip(pad + c + "x" + c + pad);
    const std::string want = space ? "x" : c + "x" + c;
    if (got != want) {
      ADD_FAILURE() << "py_strip around " << cp;
      ++mismatches;
    }
  }
}

TEST(PyStrip, MatchesCPythonOnRandomTexts) {
  const auto doc = load_cases();
  ASSERT_FALSE(doc.at("strip").empty());
  for (const auto& c : doc.at("strip")) {
    const std::string in = c[0].get<std::string>();
    EXPECT_EQ(py_strip(in), c[1].get<std::string>()) << in;
  }
}

TEST(PyStrip, BrokenUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x85"
       "a",
       "a"},  // lone 0x85 at the front is U+0085
      {"\xA0"
       "a\xA0",
       "a\xA0"},  // ... but kept at the end
      {"a\x85", "a\x85"},
      {" \xFF ", "\xFF"},
      {"\xE3\x80", "\xE3\x80"},  // truncated U+3000
      {"a \x80", "a \x80"},      // a stray continuation byte stops the end scan
      {"\xC2 x", "x"},           // C2 20 decodes as U+00A0 from the low bits
      {"\xE3\x80\x80"
       "a\xE3\x80\x80",
       "a"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B is not whitespace
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(py_strip(c.in), c.out) << c.in;
}

}  // namespace
