// Expanding image placeholders into pad ids, with the small synthetic tokenizer.
#include <filesystem>
#include <unordered_set>

#include <gtest/gtest.h>

#include "engine/image_placeholders.h"
#include "image/image_input.h"
#include "support/real_tokenizer.h"
#include "tokenizer/tokenizer.h"

namespace {

// The pad token sits right after "<|vision_start|>", which is 16 bytes long, so the tests below
// find a pad's placeholder by stepping back those 16 bytes.
const std::string kPlaceholder = "<|vision_start|><|image_pad|><|vision_end|>";
const std::unordered_set<int32_t> kPads = {kImagePadId, kVideoPadId};

// Loaded once per process through the function-local static. A failed load is only a non-fatal
// expectation failure, so the tests that depend on it fail on their own checks rather than
// stopping here.
const Tokenizer& synthetic() {
  static const Tokenizer tok = [] {
    Tokenizer t;
    std::string err;
    EXPECT_TRUE(t.load(TAVRIN_FIXTURES_DIR "/synthetic_tokenizer", &err)) << err;
    return t;
  }();
  return tok;
}

// Only the grid dimensions are set. The tests here expect a 16x16 grid to give 64 pad ids, a 4x6
// grid to give 6, and a 2x2 grid to give one.
ImageInput grid(int32_t h, int32_t w) {
  ImageInput in;
  in.grid_h = h;
  in.grid_w = w;
  return in;
}

TEST(ImagePlaceholders, EachPlaceholderBecomesItsPadCountAtItsOffset) {
  const Tokenizer& tok = synthetic();
  // The expected ids below are built by matching kImagePadId, so the synthetic tokenizer must give
  // <|image_pad|> that same id.
  ASSERT_EQ(tok.added_token_id("<|image_pad|>"), kImagePadId);
  const std::string head = "<|im_start|>user\n";
  const std::string middle = "hello world\n\n";
  const std::string prompt = head + kPlaceholder + middle + kPlaceholder + "<|im_end|>";
  // Byte offsets of each placeholder's pad token. The head is 17 bytes and the placeholder 43, so
  // pad1 = 17 + 16 = 33 and pad2 = 17 + 43 + 13 + 16 = 89.
  const uint64_t pad1 = head.size() + 16, pad2 = head.size() + kPlaceholder.size() + middle.size() + 16;
  const std::vector<ImageInput> images = {grid(16, 16), grid(4, 6)};

  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  std::string err;
  ASSERT_TRUE(expand_image_placeholders(prompt, tok, images, &ids, &err, &offsets)) << err;
  ASSERT_EQ(ids.size(), offsets.size());

  // Same as the text encoding, with each pad id repeated 64 and 6 times.
  const std::vector<TokenSpan> spans = tok.encode_with_offsets(prompt);
  std::vector<int32_t> want_ids;
  std::vector<uint64_t> want_offsets;
  for (const TokenSpan& s : spans) {
    // Each copy keeps the begin offset of the one pad span it came from, so all 64 copies of the
    // first pad report offset 33.
    const size_t copies = s.id != kImagePadId ? 1 : s.begin == pad1 ? 64 : 6;
    want_ids.insert(want_ids.end(), copies, s.id);
    want_offsets.insert(want_offsets.end(), copies, s.begin);
  }
  EXPECT_EQ(ids, want_ids);
  EXPECT_EQ(offsets, want_offsets);
  // 70 = 64 + 6, the pads of both images together.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kImagePadId), 70);
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), pad1), 64);
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), pad2), 6);

  // Offsets are optional.
  std::vector<int32_t> ids_only;
  ASSERT_TRUE(expand_image_placeholders(prompt, tok, images, &ids_only, &err));
  EXPECT_EQ(ids_only, ids);
}

TEST(ImagePlaceholders, StrayPadTokensAreOrdinaryText) {
  const Tokenizer& tok = synthetic();
  struct Case {
    const char* name;
    std::string prompt;
    size_t images;
  };
  // The second case has a stray pad before a real placeholder and one after it with no opening
  // token. In the third case, a space between the pad and the closing token breaks the
  // placeholder, so it needs no image.
  const Case cases[] = {
      {"stray image pad, no images", "say <|image_pad|> and <|video_pad|>", 0},
      {"pad next to a placeholder", "<|image_pad|>" + kPlaceholder + "x<|image_pad|><|vision_end|>", 1},
      {"broken placeholder", "<|vision_start|><|image_pad|> <|vision_end|>", 0},
  };
  for (const Case& c : cases) {
    std::vector<ImageInput> images(c.images, grid(2, 2));
    std::vector<int32_t> ids;
    std::vector<uint64_t> offsets;
    std::string err;
    ASSERT_TRUE(expand_image_placeholders(c.prompt, tok, images, &ids, &err, &offsets)) << c.name << ": " << err;
    // Every stray pad is the pads-excluded encoding of its own text, offsets
    // being the span's begin plus the sub-span's begin.
    std::vector<int32_t> want_ids;
    std::vector<uint64_t> want_offsets;
    size_t expanded = 0;
    for (const TokenSpan& s : tok.encode_with_offsets(c.prompt)) {
      // A pad belongs to a real placeholder only when the whole placeholder text begins 16 bytes
      // earlier. The s.begin >= 16 check keeps the unsigned subtraction from wrapping.
      if (s.id == kImagePadId && s.begin >= 16 &&
          c.prompt.compare(s.begin - 16, kPlaceholder.size(), kPlaceholder) == 0) {
        // A 2x2 grid expands to a single pad id, so each real placeholder adds exactly one.
        want_ids.push_back(kImagePadId);
        want_offsets.push_back(s.begin);
        ++expanded;
      } else if (s.id == kImagePadId || s.id == kVideoPadId) {
        for (const TokenSpan& sub : tok.encode_with_offsets(c.prompt.substr(s.begin, s.end - s.begin), &kPads)) {
          want_ids.push_back(sub.id);
          want_offsets.push_back(s.begin + sub.begin);
        }
      } else {
        want_ids.push_back(s.id);
        want_offsets.push_back(s.begin);
      }
    }
    EXPECT_EQ(expanded, c.images) << c.name;
    EXPECT_EQ(ids, want_ids) << c.name;
    EXPECT_EQ(offsets, want_offsets) << c.name;
    EXPECT_EQ(static_cast<size_t>(std::count(ids.begin(), ids.end(), kImagePadId)), c.images) << c.name;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kVideoPadId), 0) << c.name;
    if (c.images == 0) {
      EXPECT_EQ(ids, tok.encode(c.prompt, &kPads)) << c.name;
    }
  }
}

TEST(ImagePlaceholders, CountMismatchLeavesOutputsUntouched) {
  const Tokenizer& tok = synthetic();
  const struct {
    std::string prompt;
    size_t images;
  } cases[] = {{kPlaceholder + kPlaceholder, 1}, {"no placeholder", 1}, {kPlaceholder, 0}};
  for (const auto& c : cases) {
    // Sentinel values, so the checks below show that a failed call neither clears nor partly fills
    // the outputs.
    std::vector<int32_t> ids = {7};
    std::vector<uint64_t> offsets = {9};
    std::string err;
    EXPECT_FALSE(
        expand_image_placeholders(c.prompt, tok, std::vector<ImageInput>(c.images, grid(2, 2)), &ids, &err, &offsets));
    EXPECT_EQ(err, "image placeholder count does not match the number of supplied images");
    EXPECT_EQ(ids, std::vector<int32_t>{7});
    EXPECT_EQ(offsets, std::vector<uint64_t>{9});
  }
}

TEST(ImagePlaceholders, TokenizerWithOtherPadIdsFails) {
  REQUIRE_REAL_TOKENIZER(real);
  const Tokenizer& tok = *real;
  std::string err;
  std::vector<int32_t> ids;
  // The placeholder and the image count are both well formed here, so the failure comes from how
  // the real tokenizer handles the placeholder tokens.
  EXPECT_FALSE(expand_image_placeholders("<|im_start|>user\n" + kPlaceholder, tok, {grid(2, 2)}, &ids, &err));
  EXPECT_EQ(err, "the tokenizer did not preserve an image placeholder token");
}

}  // namespace
