// Snapshot positions over the real renderer.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/image_placeholders.h"
#include "engine/snapshots.h"
#include "engine/token_cache_util.h"
#include "image/image_input.h"
#include "prompt/chat_template.h"

using namespace tcache_test;
using Json = nlohmann::ordered_json;

namespace {

// offsets[i] is the byte in prompt where token ids[i] begins. The two vectors are kept the same
// length.
struct Encoded {
  std::string prompt;
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
};

Encoded encode_text(const std::string& prompt, const Tokenizer& tok) {
  Encoded e{prompt, {}, {}};
  for (const auto& s : tok.encode_with_offsets(prompt)) {
    e.ids.push_back(s.id);
    e.offsets.push_back(s.begin);
  }
  return e;
}

// The generation-prompt flag is passed as a pointer to a local, valid only during this call.
// Rendering a prefix without it gives the byte where the next message begins. A failed render is
// recorded but its prompt is still returned.
std::string render(const Json& messages, bool generation_prompt = true) {
  chat_template::RenderOptions opts;
  Json gp = generation_prompt;
  opts.add_generation_prompt = &gp;
  auto r = chat_template::render(messages, opts);
  EXPECT_TRUE(r.ok) << r.error;
  return r.prompt;
}

// Token index whose offset is `byte`; -1 when none starts there.
int64_t index_at(const Encoded& e, size_t byte) {
  // The first token starting exactly at byte is returned. A byte inside a token yields -1.
  for (size_t i = 0; i < e.offsets.size(); ++i)
    if (e.offsets[i] == byte) return static_cast<int64_t>(i);
  return -1;
}

Json msg(const char* role, Json content) { return Json{{"role", role}, {"content", std::move(content)}}; }

// Uses the real tokenizer when real_tok() finds one, else the fixture tokenizer.
const Tokenizer& text_tok() {
  const Tokenizer* t = real_tok();
  return t ? *t : fixture_tok();
}

}  // namespace

TEST(Snapshots, SingleMessageAndSystemPlusUser) {
  const Tokenizer& tok = text_tok();
  {
    Json m = Json::array({msg("user", "hello there")});
    Encoded e = encode_text(render(m), tok);
    auto pos = snapshot_positions(m, {}, e.prompt, e.ids, e.offsets);
    // One message has no proper prefix, so the first end marker is the only position.
    EXPECT_EQ(pos, std::vector<int64_t>{index_at(e, e.prompt.find("<|im_end|>"))});
  }
  {
    Json m = Json::array({msg("system", "be brief"), msg("user", "hello there")});
    Encoded e = encode_text(render(m), tok);
    std::string sys = render(Json::array({m[0]}), false);
    auto pos = snapshot_positions(m, {}, e.prompt, e.ids, e.offsets);
    // The first end marker closes the system message. sys.size() is where the user message begins.
    EXPECT_EQ(pos, (std::vector<int64_t>{index_at(e, e.prompt.find("<|im_end|>")), index_at(e, sys.size())}));
  }
}

TEST(Snapshots, TwelveTurnsKeepTheEightLargest) {
  const Tokenizer& tok = text_tok();
  Json m = Json::array();
  for (int i = 0; i < 13; ++i) m.push_back(msg(i % 2 ? "assistant" : "user", "turn " + std::to_string(i)));
  Encoded e = encode_text(render(m), tok);
  auto pos = snapshot_positions(m, {}, e.prompt, e.ids, e.offsets);
  std::vector<int64_t> want;
  // Thirteen messages give twelve prefix lengths plus the end marker. Only the eight largest,
  // prefixes 5 to 12, are expected.
  for (size_t i = 5; i < 13; ++i) {
    Json head(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(i));
    want.push_back(index_at(e, render(head, false).size()));
  }
  EXPECT_EQ(pos, want);
}

// A length inside a token gives nothing; the lengths after it still count.
TEST(Snapshots, LengthInsideATokenAndFailedRenders) {
  const Tokenizer& tok = text_tok();
  Json m = Json::array({msg("user", "a"), msg("assistant", "b"), msg("user", "c")});
  Encoded e = encode_text(render(m), tok);
  const size_t len1 = render(Json::array({m[0]}), false).size();
  const size_t len2 = render(Json::array({m[0], m[1]}), false).size();
  auto full = snapshot_positions(m, {}, e.prompt, e.ids, e.offsets);
  ASSERT_EQ(full.size(), 3u);
  // Join the token at len1 to the one before it.
  Encoded joined = e;
  const int64_t at = index_at(e, len1);
  // The token at len1 must have a predecessor to merge into. Removing its entry makes len1 fall
  // inside a token.
  ASSERT_GT(at, 0);
  joined.ids.erase(joined.ids.begin() + at);
  joined.offsets.erase(joined.offsets.begin() + at);
  auto pos = snapshot_positions(m, {}, joined.prompt, joined.ids, joined.offsets);
  EXPECT_EQ(pos, (std::vector<int64_t>{index_at(joined, joined.prompt.find("<|im_end|>")), index_at(joined, len2)}));

  // A message that cannot render fails the whole render and the prefix that
  // holds it; the earlier prefixes still count.
  Json bad = m;
  bad.push_back(msg("user", 5));
  bad.push_back(msg("user", "d"));
  Encoded e2 = encode_text(render(m) + "tail", tok);
  auto pos2 = snapshot_positions(bad, {}, e2.prompt, e2.ids, e2.offsets);
  // The full render fails, so e2 is built from m plus "tail", and no end-marker position is
  // expected. Prefixes of 1, 2 and 3 messages render and count.
  const size_t len3 = render(m, false).size();
  EXPECT_EQ(pos2, (std::vector<int64_t>{index_at(e2, len1), index_at(e2, len2), index_at(e2, len3)}));
}

TEST(Snapshots, EarlyImageCutsLaterLengths) {
  const Tokenizer& tok = fixture_tok();
  Json image_part = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}};
  Json m =
      Json::array({msg("system", "sys"), msg("user", Json::array({image_part, {{"type", "text"}, {"text", "what"}}})),
                   msg("assistant", "a cat"), msg("user", "sure?")});
  std::string prompt = render(m);
  ImageInput im;
  im.grid_h = 28;
  im.grid_w = 28;
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  std::string err;
  // Image placeholders are expanded for a 28 by 28 grid. The system prefix and end marker, both
  // before the image, remain, while lengths after it are expected to be cut.
  ASSERT_TRUE(expand_image_placeholders(prompt, tok, {im}, &ids, &err, &offsets)) << err;
  Encoded e{prompt, ids, offsets};
  const size_t sys = render(Json::array({m[0]}), false).size();
  auto pos = snapshot_positions(m, {}, prompt, ids, offsets);
  EXPECT_EQ(pos, (std::vector<int64_t>{index_at(e, prompt.find("<|im_end|>")), index_at(e, sys)}));
}

// Every position is ascending, at most 8, before the first pad, and its offset
// is a rendered prefix length or the first end marker.
TEST(Snapshots, PropertyOnRandomConversations) {
  const Tokenizer& tok = text_tok();
  // The seed is printed in each failure trace, so a failing run can be replayed.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* words[] = {"hi", " there", "\n", "é", "日本", "😀", "<think>", "x y", "  "};
  for (int iter = 0; iter < 40; ++iter) {
    Json m = Json::array();
    const int n = 1 + static_cast<int>(rng() % 14);
    if (rng() % 2) m.push_back(msg("system", "rules"));
    for (int i = 0; i < n; ++i) {
      std::string text;
      for (int k = 0, len = 1 + static_cast<int>(rng() % 4); k < len; ++k) text += words[rng() % 9];
      m.push_back(msg(i % 2 ? "assistant" : "user", text));
    }
    Encoded e = encode_text(render(m), tok);
    auto pos = snapshot_positions(m, {}, e.prompt, e.ids, e.offsets);
    ASSERT_LE(pos.size(), 8u);
    // Allowed offsets are the first end marker and every proper prefix length.
    std::vector<size_t> allowed{e.prompt.find("<|im_end|>")};
    for (size_t i = 1; i < m.size(); ++i)
      allowed.push_back(render(Json(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(i)), false).size());
    for (size_t k = 0; k < pos.size(); ++k) {
      if (k) {
        EXPECT_LT(pos[k - 1], pos[k]);
      }
      // Position 0 is never allowed, and each position must index a real token.
      ASSERT_GT(pos[k], 0);
      ASSERT_LT(static_cast<size_t>(pos[k]), e.ids.size());
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), e.offsets[static_cast<size_t>(pos[k])]), allowed.end());
    }
  }
}
