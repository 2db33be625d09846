// The encoder on the real tokenizer file: ids against the reference encoder,
// span invariants, the fast merge against the literal one, and many threads.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/real_tokenizer.h"
#include "support/scratch_dir.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_encode_corpus.h"
#include "tokenizer/tokenizer_encode_stages.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

// The corpus is built on the first call and kept in a function-local static that every test
// shares. ThreadsEncodeAtOnce calls it once before starting its threads, so the threads only read
// a vector that is already built.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> c = encode_corpus::texts(TAVRIN_SOURCE_DIR);
  return c;
}

#ifndef _WIN32
// Reports whether the path opened for reading; nothing is read from it.
bool file_exists(const std::string& path) {
  std::ifstream f(path);
  return bool(f);
}
#endif

// Keeps the ids in span order and drops the offsets, so the result can be passed to decode.
std::vector<std::int32_t> ids_of(const std::vector<TokenSpan>& spans) {
  std::vector<std::int32_t> ids;
  for (const auto& s : spans) ids.push_back(s.id);
  return ids;
}

}  // namespace

TEST(EncodeReal, MatchesReferenceEncoder) {
#ifdef _WIN32
  GTEST_SKIP() << "the reference encoder runs under Node on the build host";
#else
  REQUIRE_REAL_TOKENIZER(tok);
  const std::string module = std::string(TAVRIN_SOURCE_DIR) + "/build/cache/reftok/node_modules/@anush008/tokenizers";
  // A missing reference package skips the test instead of failing it.
  if (!file_exists(module + "/package.json")) GTEST_SKIP() << "reference encoder not installed (run scripts/setup)";
  const ScratchDir dir;
  {
    // The inner scope closes the stream, so the JSON is flushed to disk before the node command
    // reads the file.
    std::ofstream out(dir / "reference_in.json", std::ios::binary);
    out << nlohmann::json(corpus()).dump();
  }
  // The script gets the package directory, the tokenizer file, and the input and output paths. The
  // scratch paths are wrapped in single quotes for the shell.
  const std::string cmd = "node " + std::string(TAVRIN_SOURCE_DIR) + "/tests/tools/reference_encode.js " + module +
                          " " + TAVRIN_TOKENIZER_DIR "/tokenizer.json '" + (dir / "reference_in.json") + "' '" +
                          (dir / "reference_out.json") + "'";
  // A nonzero exit status stops the test and prints the whole command line.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "reference_out.json");
  const nlohmann::json want = nlohmann::json::parse(in);
  // The output holds one id list per corpus text, in corpus order, so index i matches corpus()[i].
  ASSERT_EQ(want.size(), corpus().size());
  int failures = 0;
  for (std::size_t i = 0; i < corpus().size(); ++i) {
    const std::vector<std::int32_t> got = tok->encode(corpus()[i]);
    const std::vector<std::int32_t> expected = want[i].get<std::vector<std::int32_t>>();
    // Only the first five differing texts produce a message, but failures keeps counting past
    // five, so the final check reports the full number.
    if (got != expected && ++failures <= 5) {
      // k stops at the first differing index or at the shorter length. For example, got {1,2,3}
      // and expected {1,2,4} give k = 2.
      std::size_t k = 0;
      while (k < got.size() && k < expected.size() && got[k] == expected[k]) ++k;
      ADD_FAILURE() << "text " << i << " differs at token " << k << " of " << expected.size() << ": "
                    << nlohmann::json(corpus()[i].substr(0, 200)).dump();
    }
  }
  EXPECT_EQ(failures, 0);
#endif
}

// For text that NFC leaves unchanged, spans tile the input and decode gives it back.
TEST(EncodeReal, SpansTileUnchangedText) {
  REQUIRE_REAL_TOKENIZER(tok);
  int checked = 0;
  for (const std::string& text : corpus()) {
    // Texts that NFC changes are skipped. Their normalised characters map back to a different
    // number of input bytes, and decode would return the normalised form rather than the input.
    if (encode_stages::nfc(text) != text) continue;
    ++checked;
    const auto spans = tok->encode_with_offsets(text);
    // at is the end of the previous span. Each span must start there and be non-empty, so the
    // spans cover the input with no gap and no overlap.
    std::uint64_t at = 0;
    for (const auto& s : spans) {
      ASSERT_EQ(s.begin, at) << text.substr(0, 80);
      ASSERT_GT(s.end, s.begin);
      at = s.end;
    }
    EXPECT_EQ(at, text.size());
    EXPECT_EQ(tok->decode(ids_of(spans), false), text);
  }
  // Fails if too few corpus texts pass the NFC filter to make the check meaningful.
  EXPECT_GT(checked, 100);
}

TEST(EncodeReal, SpansOfRepairedAndComposedText) {
  REQUIRE_REAL_TOKENIZER(tok);
  // 0xFF becomes U+FFFD, one token whose three bytes all map to offset 1.
  auto spans = tok->encode_with_offsets(
      "a\xFF"
      "b");
  // The three spans are 'a', U+FFFD and 'b'.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(tok->decode({spans[1].id}, false), "\xEF\xBF\xBD");
  const std::uint64_t want_ranges[3][2] = {{0, 1}, {1, 2}, {2, 3}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(spans[k].begin, want_ranges[k][0]) << k;
    EXPECT_EQ(spans[k].end, want_ranges[k][1]) << k;
  }
  // e + U+0301 is one token of U+00E9 covering all three input bytes.
  spans = tok->encode_with_offsets("e\xCC\x81");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(tok->decode({spans[0].id}, false), "\xC3\xA9");
  EXPECT_EQ(spans[0].begin, 0u);
  EXPECT_EQ(spans[0].end, 3u);
  // The prompt encoder's set keeps pad tokens out of prompt text.
  const std::int32_t pad = tok->added_token_id("<|image_pad|>");
  ASSERT_GE(pad, 0);
  // Passed as the exclusion set, the pad text is encoded as ordinary text, so no id may equal pad.
  // Without the set, the same string encodes to the single pad id.
  const std::unordered_set<std::int32_t> excl = {pad};
  for (std::int32_t id : tok->encode("x<|image_pad|>y", &excl)) EXPECT_NE(id, pad);
  EXPECT_EQ(tok->encode("<|image_pad|>"), std::vector<std::int32_t>{pad});
}

TEST(EncodeReal, FastMergeEqualsLiteral) {
  REQUIRE_REAL_TOKENIZER(tok);
  // Adapts the tokenizer's merge table to the callable that both merge routines take. It returns
  // whether the pair key is present and writes the value through v.
  struct Lookup {
    const Tokenizer* t;
    bool operator()(std::uint64_t k, std::uint64_t* v) const { return tables_of(*t).merges.find(k, v); }
  };
  // The id of each byte's alphabet character. vocab.at throws if a byte has no entry.
  std::int32_t byte_ids[256];
  for (int b = 0; b < 256; ++b) {
    std::string key;
    utf8::append(&key, byte_to_unicode[b]);
    byte_ids[b] = tables_of(*tok).vocab.at(key);
  }
  std::size_t pretokens = 0;
  for (const std::string& text : corpus()) {
    const std::string norm = encode_stages::nfc(text);
    std::vector<encode_stages::Cut> cuts;
    encode_stages::pretokenize(norm, &cuts);
    for (const auto& c : cuts) {
      if (c.end - c.begin > 4000) continue;  // the literal form is quadratic
      std::vector<encode_stages::Piece> fast, slow;
      // Each byte becomes one piece, with offsets relative to the cut start, so the byte at
      // c.begin covers [0,1).
      for (std::size_t k = c.begin; k < c.end; ++k)
        fast.push_back({byte_ids[static_cast<unsigned char>(norm[k])], std::uint32_t(k - c.begin),
                        std::uint32_t(k - c.begin + 1)});
      // Both routines start from identical pieces, so any difference comes from the merge itself.
      slow = fast;
      encode_stages::bpe_merge(&fast, Lookup{tok});
      encode_stages::bpe_literal(&slow, Lookup{tok});
      ASSERT_EQ(fast.size(), slow.size()) << norm.substr(c.begin, c.end - c.begin);
      for (std::size_t k = 0; k < fast.size(); ++k) {
        ASSERT_EQ(fast[k].id, slow[k].id);
        ASSERT_EQ(fast[k].begin, slow[k].begin);
        ASSERT_EQ(fast[k].end, slow[k].end);
      }
      ++pretokens;
    }
  }
  // Ensures the comparison ran over a large number of pre-tokens.
  EXPECT_GT(pretokens, 1000u);
}

TEST(EncodeReal, ThreadsEncodeAtOnce) {
  REQUIRE_REAL_TOKENIZER(tok);
  // Expected spans are computed on one thread before any worker starts.
  std::vector<std::vector<TokenSpan>> want;
  for (const auto& t : corpus()) want.push_back(tok->encode_with_offsets(t));
  // Each thread has its own counter, so no two threads write the same int.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      // Thread k starts at text k and wraps, so it visits every text once while the threads work
      // on different texts at the same moment. For example, with 10 texts and k = 2, j runs 2..9,
      // then 0 and 1.
      for (std::size_t i = k; i < corpus().size() + k; ++i) {
        const std::size_t j = i % corpus().size();
        const auto got = tok->encode_with_offsets(corpus()[j]);
        bool same = got.size() == want[j].size();
        for (std::size_t n = 0; same && n < got.size(); ++n)
          same = got[n].id == want[j][n].id && got[n].begin == want[j][n].begin && got[n].end == want[j][n].end;
        if (!same) ++mismatches[k];
      }
    });
  }
  // All threads are joined before the counters are read.
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}
