// The image path's scratch memory: kept blocks come back zeroed, the bytes
// kept stay bounded, and a grown block keeps its contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "prompt/image_input_internal.h"

using namespace image_detail;

namespace {

bool all_zero(const void* p, size_t size) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + size, [](uint8_t v) { return v == 0; });
}

TEST(ImageScratch, KeptBlocksComeBackZeroedAndBounded) {
  // Other tests of this program may have left blocks: only changes are read.
  const size_t size = kScratchMinKept + 123;
  void* p = scratch_alloc(size);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, size);
  const size_t before = scratch_kept_bytes();
  scratch_free(p);
  if (scratch_kept_bytes() > before) {
    void* q = scratch_alloc(size);
    EXPECT_EQ(q, p) << "the smallest kept block that fits";
    EXPECT_TRUE(all_zero(q, size));
    scratch_free(q);
  }

  // A prepared block is taken by the allocation it was made for, already
  // zero, even when that comes before the block is ready; one that would
  // waste most of it is not served from it.
  const size_t big = 3 * kScratchMinKept;
  const size_t base = scratch_kept_bytes();
  scratch_expect(big);
  std::thread maker([&] { scratch_prepare(big); });
  void* r = scratch_alloc(big - 7);
  maker.join();
  EXPECT_EQ(scratch_kept_bytes(), base) << "the prepared block went to the allocation";
  EXPECT_TRUE(all_zero(r, big - 7));
  std::memset(r, 1, big - 7);
  scratch_free(r);
  scratch_trim();
  const size_t before_small = scratch_kept_bytes();
  scratch_prepare(big);
  void* small = scratch_alloc(big / 4);
  EXPECT_EQ(scratch_kept_bytes(), before_small + big);
  scratch_free(small);
  scratch_trim();

  // Freeing more than the bound keeps no more than the bound; so does a
  // prepared block nobody took, once trimmed.
  std::vector<void*> blocks;
  for (size_t i = 0; i < kScratchKeptBytes / kScratchMinKept + 4; ++i) blocks.push_back(scratch_alloc(kScratchMinKept));
  for (void* b : blocks) scratch_free(b);
  EXPECT_LE(scratch_kept_bytes(), kScratchKeptBytes);
  scratch_prepare(kScratchKeptBytes / 2);
  scratch_trim();
  EXPECT_LE(scratch_kept_bytes(), kScratchKeptBytes);

  // Small blocks go straight back to malloc.
  const size_t kept = scratch_kept_bytes();
  scratch_free(scratch_alloc(1000));
  EXPECT_EQ(scratch_kept_bytes(), kept);
}

TEST(ImageScratch, GrowingKeepsTheBytes) {
  auto* p = static_cast<uint8_t*>(scratch_alloc(100));
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(scratch_realloc(p, 50), p) << "never shrinks";
  auto* q = static_cast<uint8_t*>(scratch_realloc(p, 2 * kScratchMinKept));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], i);
  scratch_free(q);
}

}  // namespace
