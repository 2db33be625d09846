// The text state fed with the real tokenizer's per-token bytes, as the
// generation run does: characters split over tokens come out whole.
#include <gtest/gtest.h>

#include "engine/text_stream.h"
#include "support/real_tokenizer.h"
#include "tokenizer/tokenizer.h"

namespace {

TEST(TextStreamTokenizer, SplitCharactersComeOutWhole) {
  REQUIRE_REAL_TOKENIZER(tok);
  const std::string text =
      "Grüße aus Köln 🙂🙃 — 東京の天気は晴れです。𝔘𝔫𝔦𝔠𝔬𝔡𝔢 déjà vu "
      "<answer>42</answer> "
      "done";
  const std::vector<int32_t> ids = tok->encode(text);
  ASSERT_GT(ids.size(), 10u);
  // Counts tokens whose own bytes leave something in b after take_valid_utf8 with false, that is,
  // tokens that end inside a character; the test needs at least one such token so the split path
  // is really exercised.
  int split = 0;  // tokens whose bytes end inside a character
  for (int32_t id : ids) {
    std::string b = tok->decode_bytes({id}, false);
    take_valid_utf8(b, false);
    if (!b.empty()) ++split;
  }
  ASSERT_GT(split, 0);
  // Each case gives the stop strings, the text expected to come out and whether a stop is
  // expected: no stops releases the whole text, "</answer>" releases what precedes it, and of "晴れ"
  // and "zzz" only the first occurs, so the release ends just before it.
  struct Case {
    std::vector<std::string> stop;
    std::string released;
    bool stopped;
  } cases[] = {
      {{}, text, false},
      {{"</answer>"}, text.substr(0, text.find("</answer>")), true},
      {{"晴れ", "zzz"}, text.substr(0, text.find("晴れ")), true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    TextStream ts(
        c.stop, [&](int32_t id) { return tok->decode_bytes({id}, false); },
        [&](const std::string& p) {
          pieces.push_back(p);
          return true;
        });
    bool live = true;
    // on_engine_token returning false ends the feed; final_flush runs only when the feed was never
    // cut short.
    for (size_t i = 0; i < ids.size() && live; ++i) live = ts.on_engine_token(ids[i], 0.f);
    if (live) ts.final_flush();
    EXPECT_EQ(ts.released, c.released);
    EXPECT_EQ(ts.stopped, c.stopped);
    // take_valid_utf8 with true must hand back the piece unchanged, so each piece given to the
    // callback holds only whole characters.
    for (const auto& p : pieces) {
      std::string copy = p;
      EXPECT_EQ(take_valid_utf8(copy, true), p) << "a piece split a character";
    }
  }
}

}  // namespace
