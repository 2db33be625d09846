// Every worked example and definite edge case of the renderer, as data:
// tests/fixtures/chat_render_cases.json. Expected texts are written by hand;
// long fixed pieces are shared through "@NAME" references.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "chat_template_support.h"

namespace {

using chat_template_test::Json;

// Reads the whole fixture in binary mode so line endings reach the parser byte for byte; the
// directory comes from the TAVRIN_FIXTURES_DIR macro. A missing file leaves the text empty, and
// parsing empty text throws, which fails the calling test.
Json load_cases() {
  std::ifstream in(std::string(TAVRIN_FIXTURES_DIR) + "/chat_render_cases.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// An expected prompt is either one string or an array of parts joined in order; a part starting
// with "@" is replaced by the piece of that name, so ["A", "@X"] with piece X = "B" gives "AB".
std::string expand(const Json& pieces, const Json& expected) {
  if (expected.is_string()) return expected.get<std::string>();
  std::string out;
  for (const Json& part : expected) {
    const std::string s = part.get<std::string>();
    if (!s.empty() && s[0] == '@') {
      // An unknown reference is reported as a failure and then adds nothing, so the prompt
      // comparison still runs and shows the difference.
      EXPECT_TRUE(pieces.contains(s.substr(1))) << s;
      out += pieces.value(s.substr(1), std::string());
    } else {
      out += s;
    }
  }
  return out;
}

TEST(ChatTemplateGolden, FixedPiecesHaveTheirStatedLengths) {
  const Json doc = load_cases();
  // Checks the shared pieces themselves: each listed name must exist in "pieces" and its text must
  // have exactly the stated byte count, so an accidental edit to a long piece shows up here rather
  // than only as a prompt mismatch.
  for (const auto& [name, len] : doc.at("piece_lengths").items())
    EXPECT_EQ(doc.at("pieces").at(name).get<std::string>().size(), len.get<std::size_t>()) << name;
}

TEST(ChatTemplateGolden, Cases) {
  const Json doc = load_cases();
  const Json& pieces = doc.at("pieces");
  ASSERT_FALSE(doc.at("cases").empty());
  for (const Json& c : doc.at("cases")) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    // A case without "options" passes an empty object, which the helper turns into options with
    // the generation prompt on.
    const auto r = chat_template_test::render(c.at("messages"), c.value("options", Json::object()));
    // An error case expects the exact message, an empty prompt, and thinking still reported as
    // true.
    if (c.contains("error")) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.at("error").get<std::string>());
      EXPECT_EQ(r.prompt, "");
      EXPECT_TRUE(r.thinking);
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.prompt, expand(pieces, c.at("prompt")));
      EXPECT_EQ(r.error, "");
      // The thinking flag is compared only when the case states it.
      if (c.contains("thinking")) {
        EXPECT_EQ(r.thinking, c.at("thinking").get<bool>());
      }
    }
  }
}

}  // namespace
