// Prefix reuse: which cached ids a prompt takes over, and the log line.
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/image_placeholders.h"
#include "engine/token_cache.h"
#include "engine/token_cache_util.h"
#include "image/image_input.h"

using namespace tcache_test;

namespace {

// count_markers steps by 43, the marker's length, so markers are counted without overlap.
constexpr const char* kImg = "<|vision_start|><|image_pad|><|vision_end|>";

ImageInput grid(int t, int h, int w) {
  ImageInput im;
  im.grid_t = t;
  im.grid_h = h;
  im.grid_w = w;
  return im;
}

// Expansion uses the fixture tokenizer; a failure is recorded with its error text and yields
// whatever ids were produced.
std::vector<int32_t> expand(const std::string& text, const std::vector<ImageInput>& images) {
  std::vector<int32_t> ids;
  std::string err;
  EXPECT_TRUE(expand_image_placeholders(text, fixture_tok(), images, &ids, &err)) << err;
  return ids;
}

size_t count_markers(const std::string& s) {
  size_t n = 0;
  for (size_t p = s.find(kImg); p != std::string::npos; p = s.find(kImg, p + 43)) ++n;
  return n;
}

// One reuse scenario: an entry is built from entry_text, optionally trimmed and extended, then
// prompt is encoded against it. reused_text is the prompt prefix whose ids should come from the
// entry.
struct ReuseCase {
  const char* name;
  std::string entry_text;  // expanded with entry_images
  std::vector<ImageInput> entry_images;
  int drop_last;               // ids cut from the entry's end
  std::vector<int32_t> extra;  // ids appended after the cut
  std::string prompt;
  bool images_null;
  std::vector<ImageInput> images;
  std::string reused_text;  // expected reused prefix of the prompt
  uint64_t budget = 4194304;
};

std::vector<ReuseCase> reuse_cases() {
  const std::string chat = "<|im_start|>user\nhello world<|im_end|>\n<|im_start|>assistant\nhi";
  const std::string one_img = std::string("<|im_start|>user\n") + kImg + "describe<|im_end|>\n";
  const std::string two_img =
      std::string("<|im_start|>user\n") + kImg + "a<|im_end|>\n<|im_start|>user\n" + kImg + "b<|im_end|>\n";
  const std::vector<int32_t> video_pads(4, kVideoPadId);
  // Cases, in order: a full match is taken whole; a continuation byte after a full match backs off
  // to the last added token; a divergence backs off the same way, or to nothing without added
  // tokens; an entry ending in vision_start or, after the 12-id cut, in a pad backs off; runs of
  // the wrong length or without images back off to before the run; a video run makes the marker
  // count disagree; a budget of 0 disables reuse.
  return {
      {"whole_match", chat, {}, 0, {}, chat, true, {}, chat},
      {"continuation_byte_backs_off", "<|im_start|>ab", {}, 0, {}, "<|im_start|>ab\x80z", true, {}, "<|im_start|>"},
      {"divergence_to_last_added",
       "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\nabc",
       {},
       0,
       {},
       "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\nxyz",
       true,
       {},
       "<|im_start|>user\nhello<|im_end|>\n<|im_start|>"},
      {"divergence_without_added", "hello world", {}, 0, {}, "hello there", true, {}, ""},
      {"ends_in_vision_start",
       "<|im_start|>user\n<|vision_start|>",
       {},
       0,
       {},
       "<|im_start|>user\n<|vision_start|>",
       false,
       {},
       "<|im_start|>"},
      {"ends_in_pad", one_img, {grid(1, 28, 28)}, 12, {}, one_img, false, {grid(1, 28, 28)}, "<|im_start|>"},
      {"image_run_matches", one_img, {grid(1, 28, 28)}, 0, {}, one_img + "more", false, {grid(1, 28, 28)}, one_img},
      {"image_run_other_length", one_img, {grid(1, 28, 28)}, 0, {}, one_img, false, {grid(1, 32, 32)}, "<|im_start|>"},
      {"second_run_other_length",
       two_img,
       {grid(1, 28, 28), grid(1, 28, 28)},
       0,
       {},
       two_img,
       false,
       {grid(1, 28, 28), grid(1, 16, 16)},
       std::string("<|im_start|>user\n") + kImg + "a<|im_end|>\n<|im_start|>"},
      {"fewer_images_than_runs",
       two_img,
       {grid(1, 28, 28), grid(1, 28, 28)},
       0,
       {},
       two_img + "x",
       false,
       {grid(1, 28, 28)},
       ""},  // expansion of the rest fails: checked below
      {"video_run_fails_marker_count",
       "<|im_start|>u\n<|vision_start|>",
       {},
       0,
       cat(video_pads, fixture_tok().encode("<|vision_end|>x<|im_end|>\n")),
       std::string("<|im_start|>u\n<|vision_start|><|video_pad|><|vision_end|>x<|im_end|>\n<|im_start|>u\n") + kImg,
       false,
       {grid(1, 4, 4)},
       ""},
      {"null_images_never_reuse_a_run", one_img, {grid(1, 28, 28)}, 0, {}, one_img, true, {}, "<|im_start|>"},
      {"empty_images_never_reuse_a_run",
       one_img,
       {grid(1, 28, 28)},
       0,
       {},
       "<|im_start|>user\n<|vision_start|><|image_pad|>",
       false,
       {},
       "<|im_start|>"},
      {"budget_zero", chat, {}, 0, {}, chat, true, {}, "", 0},
  };
}

}  // namespace

TEST(TokenCacheReuse, Table) {
  const Tokenizer& tok = fixture_tok();
  for (const auto& c : reuse_cases()) {
    SCOPED_TRACE(c.name);
    TokenCache cache;
    cache.budget = c.budget;
    std::vector<int32_t> entry_ids = expand(c.entry_text, c.entry_images);
    // drop_last ids are cut from the end and extra ids appended to shape the entry's tail.
    entry_ids.resize(entry_ids.size() - static_cast<size_t>(c.drop_last));
    entry_ids = cat(entry_ids, c.extra);
    // With a budget of 0, nothing is added, so no entry could be reused.
    if (c.budget != 0) add(cache, entry_ids, tok);

    // Sentinel values show whether a failed encode left the outputs untouched.
    std::vector<int32_t> ids{-5};
    std::vector<uint64_t> offsets{77};
    std::string err;
    testing::internal::CaptureStderr();
    bool ok = cache.encode(c.prompt, c.images_null ? nullptr : &c.images, &ids, &offsets, &err, tok);
    std::string log = testing::internal::GetCapturedStderr();
    if (std::string(c.name) == "fewer_images_than_runs") {
      // Reuse stops before the second run; the rest has one marker and no image left.
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, "image placeholder count does not match the number of supplied images");
      EXPECT_EQ(ids, std::vector<int32_t>{-5});
      continue;
    }
    ASSERT_TRUE(ok) << err;

    // k is the number of ids the reused text expands to, using the images for its own markers.
    std::vector<ImageInput> reused_images(c.images.begin(),
                                          c.images.begin() + static_cast<std::ptrdiff_t>(count_markers(c.reused_text)));
    size_t k = c.reused_text.empty() ? 0 : expand(c.reused_text, reused_images).size();
    if (k == 0) {
      EXPECT_EQ(log, "");
    } else {
      // Log format: the reused id count, the reused and total prompt bytes, and the count of
      // freshly encoded ids.
      EXPECT_EQ(log, "tcache: reused " + std::to_string(k) + " ids (" + std::to_string(c.reused_text.size()) + " of " +
                         std::to_string(c.prompt.size()) + " bytes), encoded " + std::to_string(ids.size() - k) + "\n");
      ASSERT_GE(ids.size(), k);
      // The reused ids must be exactly the entry's first k ids.
      EXPECT_TRUE(std::equal(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), entry_ids.begin()));
    }
    // Whatever was reused, the whole id list spells the prompt.
    std::vector<int32_t> want;
    // The full list must equal the reused ids followed by an independent encoding of the rest, so
    // reuse never changes the result.
    if (c.images_null) {
      const std::unordered_set<int32_t> no_pads{kImagePadId, kVideoPadId};
      std::vector<int32_t> rest = tok.encode(c.prompt.substr(c.reused_text.size()), &no_pads);
      want = cat(std::vector<int32_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k)), rest);
    } else {
      std::vector<ImageInput> rest_images(c.images.begin() + static_cast<std::ptrdiff_t>(reused_images.size()),
                                          c.images.end());
      want = cat(std::vector<int32_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k)),
                 expand(c.prompt.substr(c.reused_text.size()), rest_images));
    }
    EXPECT_EQ(ids, want);
    ASSERT_EQ(offsets.size(), ids.size());
    if (k < ids.size()) {
      // The first fresh id starts right where the reused text ends.
      EXPECT_EQ(offsets[k], c.reused_text.size());
    }
  }
}

// Equal coverage goes to the larger stamp; a reuse renews the stamp.
TEST(TokenCacheReuse, TiesGoToTheNewerAndReuseRenews) {
  const Tokenizer& tok = fixture_tok();
  TokenCache cache;
  // Both entries cover "<|im_start|>a<|im_end|>" equally for a prompt ending in z; b was added
  // later, so it has the larger stamp.
  add(cache, tok.encode("<|im_start|>a<|im_end|>x"), tok);
  add(cache, tok.encode("<|im_start|>a<|im_end|>y"), tok);
  auto a = cache.entries[0];
  auto b = cache.entries[1];
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  std::string err;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cache.encode("<|im_start|>a<|im_end|>z", nullptr, &ids, &offsets, &err, tok));
  // b wins the tie twice and its stamp tracks the clock.
  ASSERT_TRUE(cache.encode("<|im_start|>a<|im_end|>z", nullptr, &ids, &offsets, &err, tok));
  EXPECT_EQ(b->stamp, cache.clock);
  // Only a covers this one; afterwards it is the newer of the two.
  ASSERT_TRUE(cache.encode("<|im_start|>a<|im_end|>xq", nullptr, &ids, &offsets, &err, tok));
  EXPECT_EQ(a->stamp, cache.clock);
  // a now has the larger stamp, so it wins the same tie that b won before.
  ASSERT_TRUE(cache.encode("<|im_start|>a<|im_end|>z", nullptr, &ids, &offsets, &err, tok));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(a->stamp, cache.clock);
  EXPECT_LT(b->stamp, a->stamp);
}
