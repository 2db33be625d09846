// Random workloads: reuse never changes the text, and the cache agrees with the
// step-by-step lookup; many threads at once keep the file whole.
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/token_cache.h"
#include "engine/token_cache_reference.h"
#include "engine/token_cache_util.h"
#include "support/utf8_text.h"
#include "tokenizer/tokenizer_encode_stages.h"
#include "tokenizer/tokenizer_internal.h"

using namespace tcache_test;

namespace {

// The ids spell the prompt: each id (a pad run counting once) decodes to its
// slice, and all of them to the whole prompt.
void expect_spells(const Tokenizer& tok, std::string_view prompt, const std::vector<int32_t>& ids,
                   const std::vector<uint64_t>& offsets) {
  ASSERT_EQ(ids.size(), offsets.size());
  std::string all;
  for (size_t i = 0; i < ids.size(); ++i) {
    // A run of consecutive pad ids is checked once, at its first id, and later pads of the same
    // run are skipped.
    if (ref_pad(ids[i]) && i > 0 && ref_pad(ids[i - 1])) continue;
    size_t j = i + 1;
    while (ref_pad(ids[i]) && j < ids.size() && ref_pad(ids[j])) ++j;
    const uint64_t end = j < ids.size() ? offsets[j] : prompt.size();
    std::string piece = tok.decode_bytes({ids[i]}, false);
    ASSERT_LE(offsets[i], end);
    EXPECT_EQ(piece, prompt.substr(offsets[i], end - offsets[i])) << "id " << i;
    all += piece;
  }
  EXPECT_EQ(all, prompt);
}

// Checks only lead-byte lengths and continuation bytes, not overlong forms or code point ranges.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Lead byte to length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three, 11110xxx four. A
    // stray continuation byte or 0xF8 and above gives 0, which is invalid. For example, 0xC3 >> 5
    // is 6, so 2 bytes.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A prompt from an earlier step, kept so later steps can start from a cut of it.
struct Past {
  std::string text;
  std::vector<ImageInput> images;  // one per image marker in text
};

// Each step builds a prompt, encodes it with the real cache and with reference_encode, and
// requires identical results. It then inserts the ids plus a random generated tail into both
// caches and compares their contents and stamps.
void run_workload(const Tokenizer& tok, bool with_images, uint32_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Special tokens, two- to four-byte characters and short words, so random cuts land inside
  // tokens, characters and markers.
  std::vector<std::string> pieces = {"<|im_start|>", "<|im_end|>", "user\n", "assistant\n",      "hello",
                                     " world",       "é",          "日本",   "\xF0\x9F\x98\x80", "\n",
                                     "ab",           " "};
  const std::string marker = "<|vision_start|><|image_pad|><|vision_end|>";
  // Pushed twice to raise the odds of an image marker.
  if (with_images) {
    pieces.push_back(marker);
    pieces.push_back(marker);
  }
  // Different grids give different pad counts, so a reused image run can disagree with the new
  // image drawn for the same marker.
  const int grids[] = {4, 8, 28};
  // Id of the byte-level token for byte 0xC3, a lone two-byte lead. Generating it leaves an
  // incomplete character at the end of an entry's text.
  const int32_t lead_byte = tables_of(tok).vocab.at(utf8_text(byte_to_unicode[0xC3]));
  const int32_t vs = tok.added_token_id("<|vision_start|>");

  TokenCache real, ref;
  // One seed in three gets a 400-token budget, so insertions evict; the others effectively never
  // do.
  real.budget = ref.budget = (seed % 3 == 0) ? 400 : 4194304;
  std::vector<Past> past;
  // Stderr is captured so the end of the run can require that at least one reuse was logged.
  testing::internal::CaptureStderr();
  for (int step = 0; step < steps; ++step) {
    Past p;
    // When there is a past, three steps in four start from a random-length cut of an earlier text.
    // The cut may fall mid-character or mid-marker.
    if (!past.empty() && pick(4) != 0) {
      const Past& base = past[pick(past.size())];
      size_t cut = pick(base.text.size() + 1);
      p.text = base.text.substr(0, cut);
      // A generated lone lead byte is completed by the next turn's text.
      if (!p.text.empty() && p.text.back() == '\xC3' && pick(2)) p.text += '\x83';
    }
    // Then zero to five random pieces are appended.
    for (size_t k = 0, n = pick(6); k < n; ++k) p.text += pieces[pick(pieces.size())];
    // Images: kept for the markers of the reused part of a past text, new ones after.
    size_t markers = 0;
    // Counts non-overlapping markers; each gets an image with a freshly drawn grid.
    for (size_t at = p.text.find(marker); at != std::string::npos; at = p.text.find(marker, at + marker.size()))
      ++markers;
    for (size_t k = 0; k < markers; ++k) {
      ImageInput im;
      int g = grids[pick(3)];
      im.grid_h = g;
      im.grid_w = g;
      p.images.push_back(im);
    }
    // The text workload always passes null images; the image workload does so one step in five,
    // which leaves marker text unexpanded.
    const bool null_images = !with_images || pick(5) == 0;
    std::vector<int32_t> a_ids, b_ids;
    std::vector<uint64_t> a_off, b_off;
    std::string a_err, b_err;
    bool a_ok = real.encode(p.text, null_images ? nullptr : &p.images, &a_ids, &a_off, &a_err, tok);
    bool b_ok = reference_encode(ref, p.text, null_images ? nullptr : &p.images, &b_ids, &b_off, &b_err, tok);
    // Success, error text, ids and offsets must all match the reference exactly.
    ASSERT_EQ(a_ok, b_ok) << step;
    ASSERT_EQ(a_err, b_err);
    ASSERT_EQ(a_ids, b_ids) << step;
    ASSERT_EQ(a_off, b_off) << step;
    if (!a_ok) continue;
    // Text that is not UTF-8 is changed by the encoder itself, cache or not.
    if ((null_images || markers == 0) && valid_utf8(p.text)) expect_spells(tok, p.text, a_ids, a_off);
    // Stops the workload at the first failure so later steps don't add follow-on errors.
    if (testing::Test::HasFailure()) break;

    std::vector<int32_t> gen;
    // The generated tail mixes a lone lead byte, vision_start, a bare image pad and encoded
    // pieces, which are the ids that make a lookup back off.
    for (size_t k = 0, n = pick(4); k < n; ++k) {
      switch (pick(6)) {
        case 0: gen.push_back(lead_byte); break;
        case 1: gen.push_back(vs); break;
        case 2: gen.push_back(kImagePadId); break;
        default: {
          auto more = tok.encode(pieces[pick(pieces.size())]);
          gen.insert(gen.end(), more.begin(), more.end());
        }
      }
    }
    auto ids = cat(a_ids, gen);
    // Empty id lists and lists over the budget are not inserted.
    if (ids.empty() || ids.size() > real.budget) continue;
    add(real, ids, tok);
    add(ref, ids, tok);
    ASSERT_EQ(cache_ids(real), cache_ids(ref));
    std::vector<uint64_t> sa, sb;
    // Stamps are compared too, so both caches must move the clock identically on reuse and
    // insertion.
    for (auto& e : real.entries) sa.push_back(e->stamp);
    for (auto& e : ref.entries) sb.push_back(e->stamp);
    ASSERT_EQ(sa, sb);
    Past next{p.text, p.images};
    // The generated text, as the next turn's prompt would carry it.
    auto entry = real.entries.back();
    // The last entry is the one just added; its text is what the next prompt is built from.
    next.text = entry->text;
    // A text with a marker is kept only when its images were passed, so later cuts of it are
    // encoded with images.
    if (next.text.find(marker) == std::string::npos || !null_images) past.push_back(next);
  }
  std::string log = testing::internal::GetCapturedStderr();
  // At least one reuse must have happened across the workload, or the comparisons tested nothing.
  EXPECT_NE(log.find("tcache: reused "), std::string::npos);
}

}  // namespace

TEST(TokenCacheProperty, RealTokenizerText) {
  const Tokenizer* tok = real_tok();
  if (!tok) GTEST_SKIP() << "no real tokenizer";
  // Seeds come from random_device plus the index; SCOPED_TRACE prints each seed so a failure can
  // be replayed.
  for (uint32_t i = 0; i < 6; ++i) run_workload(*tok, false, std::random_device{}() + i, 150);
}

TEST(TokenCacheProperty, FixtureWithImages) {
  for (uint32_t i = 0; i < 12; ++i) run_workload(fixture_tok(), true, std::random_device{}() + i, 200);
}

// Threads encode, insert and save (no throttle) while another keeps reading the
// file: it is always there and whole.
TEST(TokenCacheConcurrency, SixteenThreadsAndAReader) {
  const Tokenizer& tok = fixture_tok();
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  TokenCache c;
  c.path = dir + "/tcache.bin";
  // Interval 0 makes every save write, and the budget of 3000 makes inserts evict under
  // contention.
  c.save_interval_s = 0;
  c.budget = 3000;
  add(c, tok.encode("<|im_start|>user\nhello<|im_end|>\n"), tok);
  // The first save creates the file before the reader starts; off Windows, a failed open counts as
  // a bad read.
  c.save(tok);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in(c.path, std::ios::binary);
      if (!in.is_open()) {
#ifdef _WIN32
        continue;  // the rename over an open file makes opens fail for a moment
#else
        ++bad_reads;
        continue;
#endif
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      ++reads;
      // The 24-byte header starts with "GDTC1" and holds the entry count at byte 16. Each entry is
      // an 8-byte id count n followed by 4n bytes, and the file is whole only if this walk ends
      // exactly at its size.
      if (bytes.size() < 24 || !bytes.starts_with("GDTC1")) {
        ++bad_reads;
        continue;
      }
      uint64_t count = 0;
      std::memcpy(&count, bytes.data() + 16, 8);
      size_t pos = 24;
      for (uint64_t k = 0; k < count; ++k) {
        uint64_t n = 0;
        if (pos + 8 > bytes.size()) break;
        std::memcpy(&n, bytes.data() + pos, 8);
        pos += 8 + 4 * n;
      }
      if (pos != bytes.size()) ++bad_reads;
    }
  });
  std::vector<std::thread> workers;
  testing::internal::CaptureStderr();
  for (int t = 0; t < 16; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int i = 0; i < 60; ++i) {
        // All prompts share one prefix and differ in one of 50 endings, so threads reuse one
        // another's entries.
        std::string prompt = "<|im_start|>user\nhello<|im_end|>\n<|im_start|>" + std::to_string(rng() % 50);
        std::vector<int32_t> ids;
        std::vector<uint64_t> offsets;
        std::string err;
        ASSERT_TRUE(c.encode(prompt, nullptr, &ids, &offsets, &err, tok));
        // Up to 39 random ids below 256 are appended, so entries differ in length and eviction
        // order.
        for (int k = 0; k < static_cast<int>(rng() % 40); ++k) ids.push_back(static_cast<int32_t>(rng() % 256));
        auto e = TokenCache::make_entry(std::move(ids), tok);
        {
          // insert is called with c.mutex held, while save is called after the lock is released.
          MutexLock lock(c.mutex);
          c.insert(e);
        }
        c.save(tok);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  reader.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load();
  MutexLock lock(c.mutex);
  uint64_t total = 0;
  // The running total_tokens must equal the sum over the surviving entries and stay within the
  // budget.
  for (auto& e : c.entries) total += e->ids.size();
  EXPECT_EQ(total, c.total_tokens);
  EXPECT_LE(total, 3000u);
}
