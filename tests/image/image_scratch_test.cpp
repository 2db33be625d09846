// The image path's arena: blocks come back on the same pages, zeroed unless
// announced as written in full; growth stays in place where it can; what does
// not fit gets pages of its own; an idle minute gives the memory back.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "image/image_input_internal.h"

using namespace image_detail;

namespace {

using Clock = std::chrono::steady_clock;

bool all_zero(const void* p, size_t size) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + size, [](uint8_t v) { return v == 0; });
}

// Starts a test on an empty arena (nothing else of this program holds a block).
void drop_arena() {
  ASSERT_TRUE(scratch_arena_bytes() == 0 || scratch_drop_if_idle(Clock::now() + kArenaIdle));
  ASSERT_EQ(scratch_arena_bytes(), 0u);
}

TEST(ImageArena, RepeatedBlocksReuseThePagesZeroedUnlessWrittenInFull) {
  drop_arena();
  const size_t a = 5 * kScratchMinArena + 3, b = 6 * kScratchMinArena;
  void* p = scratch_alloc(a);
  void* q = scratch_alloc(b);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(all_zero(p, a));
  std::memset(p, 0xAB, a);
  std::memset(q, 0xCD, b);
  const size_t held = scratch_arena_bytes();
  EXPECT_GE(held, a + b);
  scratch_free(p);
  scratch_free(q);

  // The same request again: the same addresses, no more memory, and what
  // the decoder reads comes back zero.
  void* p2 = scratch_alloc(a);
  void* q2 = scratch_alloc(b);
  EXPECT_EQ(p2, p);
  EXPECT_EQ(q2, q);
  EXPECT_EQ(scratch_arena_bytes(), held);
  EXPECT_TRUE(all_zero(p2, a));
  EXPECT_TRUE(all_zero(q2, b));
  std::memset(q2, 0xCD, b);
  scratch_free(q2);

  // A block the decoder announced as its output keeps its old bytes; so does
  // one of ours (written before read); a larger block after the freed one
  // reads zero where it reaches new pages.
  scratch_written_in_full(b);
  void* out = scratch_alloc(b);
  scratch_written_in_full(0);
  EXPECT_EQ(out, q);
  EXPECT_EQ(static_cast<uint8_t*>(out)[b - 1], 0xCD);
  scratch_free(out);
  void* raw = scratch_alloc_raw(b);
  EXPECT_EQ(static_cast<uint8_t*>(raw)[0], 0xCD);
  scratch_free(raw);
  void* bigger = scratch_alloc(b + 2 * kScratchMinArena);
  EXPECT_EQ(bigger, q);
  EXPECT_TRUE(all_zero(bigger, b + 2 * kScratchMinArena));
  scratch_free(bigger);
  scratch_free(p2);

  // Small blocks never enter the arena.
  const size_t before = scratch_arena_bytes();
  void* small = scratch_alloc(1000);
  EXPECT_TRUE(all_zero(small, 1000));
  scratch_free(small);
  EXPECT_EQ(scratch_arena_bytes(), before);
}

TEST(ImageArena, GrowingKeepsTheBytesInPlaceWhenTheSpaceAfterIsFree) {
  drop_arena();
  auto* p = static_cast<uint8_t*>(scratch_alloc(2 * kScratchMinArena));
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(scratch_realloc(p, 50), p) << "never shrinks";
  auto* grown = static_cast<uint8_t*>(scratch_realloc(p, 8 * kScratchMinArena));
  EXPECT_EQ(grown, p) << "nothing after it: grows in place";
  EXPECT_TRUE(all_zero(grown + 2 * kScratchMinArena, 6 * kScratchMinArena));
  void* after = scratch_alloc(kScratchMinArena);
  auto* moved = static_cast<uint8_t*>(scratch_realloc(grown, 16 * kScratchMinArena));
  EXPECT_NE(moved, grown) << "a block after it: moves";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(moved[i], i);
  EXPECT_TRUE(all_zero(moved + 8 * kScratchMinArena, 8 * kScratchMinArena));
  scratch_free(after);
  scratch_free(moved);

  // Small blocks grow through malloc and keep their bytes too.
  auto* s = static_cast<uint8_t*>(scratch_alloc(100));
  for (int i = 0; i < 100; ++i) s[i] = static_cast<uint8_t>(i);
  auto* t = static_cast<uint8_t*>(scratch_realloc(s, 2 * kScratchMinArena));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(t[i], i);
  scratch_free(t);
}

TEST(ImageArena, WhatDoesNotFitGetsPagesOfItsOwnAndTheArenaIsDroppedAfter) {
  drop_arena();
  void* in = scratch_alloc(kArenaBytes / 2);
  ASSERT_NE(in, nullptr);
  const size_t held = scratch_arena_bytes();
  const size_t more = kArenaBytes / 2 + kScratchMinArena;  // past the bound
  auto* out = static_cast<uint8_t*>(scratch_alloc(more));
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(all_zero(out, 4096) && all_zero(out + more - 4096, 4096));
  EXPECT_EQ(scratch_arena_bytes(), held);
  scratch_free(out);
  EXPECT_EQ(scratch_arena_bytes(), held);
  scratch_free(in);
  EXPECT_EQ(scratch_arena_bytes(), 0u) << "a picture past the bound leaves nothing behind";
}

TEST(ImageArena, IdleMinuteDropsTheMemoryButNotWhileABlockIsInUse) {
  drop_arena();
  void* p = scratch_alloc(3 * kScratchMinArena);
  std::memset(p, 1, 3 * kScratchMinArena);
  const Clock::time_point later = Clock::now() + kArenaIdle + std::chrono::seconds(1);
  EXPECT_FALSE(scratch_drop_if_idle(later)) << "in use";
  scratch_free(p);
  EXPECT_FALSE(scratch_drop_if_idle(Clock::now() + kArenaIdle - std::chrono::seconds(5))) << "not yet a minute";
  EXPECT_GT(scratch_arena_bytes(), 0u);
  EXPECT_TRUE(scratch_drop_if_idle(later + std::chrono::seconds(1)));
  EXPECT_EQ(scratch_arena_bytes(), 0u);
  // Used again after the drop: new pages, zero.
  void* q = scratch_alloc_raw(3 * kScratchMinArena);
  EXPECT_TRUE(all_zero(q, 3 * kScratchMinArena));
  scratch_free(q);
}

}  // namespace
