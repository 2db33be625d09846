// The encoder on small synthetic tokenizer files: added-token matching,
// excluded ids, spans of composed text, bytes missing from the vocabulary.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image/vision_pads.h"
#include "support/scratch_dir.h"
#include "tokenizer/pretoken_memo.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_encode_stages.h"

namespace {

// The UTF-8 spelling of the alphabet character for a byte, which is how vocabulary keys are
// written.
std::string alphabet_char(int byte) {
  std::string s;
  utf8::append(&s, byte_to_unicode[byte]);
  return s;
}

// Vocabulary: every byte-alphabet character with the byte's value as its id
// (bytes in `missing` left out), plus the given merges and added tokens.
Tokenizer make_tokenizer(const std::string& name, const std::vector<std::pair<std::string, std::string>>& merges,
                         const nlohmann::json& added, const std::string& missing = "") {
  // Each byte's id equals its value, so tests can write expected ids as character literals such as
  // 'z'.
  nlohmann::json vocab = nlohmann::json::object();
  for (int b = 0; b < 256; ++b)
    if (missing.find(char(b)) == std::string::npos) vocab[alphabet_char(b)] = b;
  nlohmann::json m = nlohmann::json::array();
  // Merged tokens get ids from 256 upward in merge order. Each merge is written as "left right".
  int next = 256;
  for (const auto& [l, r] : merges) {
    vocab[l + r] = next++;
    m.push_back(l + " " + r);
  }
  nlohmann::json doc = {{"model", {{"vocab", vocab}, {"merges", m}}}, {"added_tokens", added}};
  const ScratchDir dir(name);
  std::ofstream(dir / "tokenizer.json") << doc.dump();
  Tokenizer t;
  std::string err;
  EXPECT_TRUE(t.load(dir.path(), &err)) << err;
  return t;
}

// Builds one added-token entry; special defaults to true.
nlohmann::json added(const std::string& content, int id, bool special = true) {
  return {{"content", content}, {"id", id}, {"special", special}};
}

// A copy of TokenSpan with equality and printing, so EXPECT_EQ can compare vectors of spans and
// show them on failure.
struct Span {
  std::int32_t id;
  std::uint64_t begin, end;
  bool operator==(const Span& o) const { return id == o.id && begin == o.begin && end == o.end; }
};

std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "{" << s.id << ", " << s.begin << ", " << s.end << "}";
}

std::vector<Span> spans_of(const Tokenizer& t, const std::string& text,
                           const std::unordered_set<std::int32_t>* no_special = nullptr) {
  std::vector<Span> out;
  for (const TokenSpan& s : t.encode_with_offsets(text, no_special)) out.push_back({s.id, s.begin, s.end});
  return out;
}

}  // namespace

TEST(EncodeAddedTokens, EarliestThenLongest) {
  // The single merge joins the alphabet characters of C3 and A9, the UTF-8 bytes of U+00E9, into
  // id 256. That lets a composed e plus acute become one token.
  const Tokenizer t =
      make_tokenizer("added", {{alphabet_char(0xC3), alphabet_char(0xA9)}},
                     {added("<a>", 300), added("<a>x", 301), added("ab", 303, false), added("abc", 304, false),
                      added("bcd", 305, false), added("<|image_pad|>", kImagePadId)});
  const std::int32_t e_acute = 256;
  const std::unordered_set<std::int32_t> pads = {kImagePadId, kVideoPadId};
  struct Case {
    const char* name;
    std::string text;
    const std::unordered_set<std::int32_t>* no_special;
    std::vector<Span> want;
  } cases[] = {
      {"empty text", "", nullptr, {}},
      {"exactly one added token", "<a>", nullptr, {{300, 0, 3}}},
      {"longer token wins at one position", "<a>x", nullptr, {{301, 0, 4}}},
      {"letter before a token is its own segment", "z<a>", nullptr, {{'z', 0, 1}, {300, 1, 4}}},
      {"earliest position wins", "xabcd", nullptr, {{'x', 0, 1}, {304, 1, 4}, {'d', 4, 5}}},
      {"longest at the earliest position", "abd", nullptr, {{303, 0, 2}, {'d', 2, 3}}},
      {"tokens back to back", "<a><a>x<a>", nullptr, {{300, 0, 3}, {301, 3, 7}, {300, 7, 10}}},
      {"pad token when not excluded", "<|image_pad|>", nullptr, {{kImagePadId, 0, 13}}},
      {"excluded pad token is plain text",
       "<|image_pad|>",
       &pads,
       {{'<', 0, 1},
        {'|', 1, 2},
        {'i', 2, 3},
        {'m', 3, 4},
        {'a', 4, 5},
        {'g', 5, 6},
        {'e', 6, 7},
        {'_', 7, 8},
        {'p', 8, 9},
        {'a', 9, 10},
        {'d', 10, 11},
        {'|', 11, 12},
        {'>', 12, 13}}},
      {"composed character spans its source", "e\xCC\x81", nullptr, {{e_acute, 0, 3}}},
      {"composed character after a token", "<a>e\xCC\x81!", nullptr, {{300, 0, 3}, {e_acute, 3, 6}, {'!', 6, 7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(spans_of(t, c.text, c.no_special), c.want) << c.name;
  EXPECT_EQ(t.encode("z<a>"), (std::vector<std::int32_t>{'z', 300}));
}

TEST(EncodeAddedTokens, EmptyContentNeverMatches) {
  const Tokenizer t = make_tokenizer("empty_added", {}, {added("", 300), added("<a>", 301)});
  // The shared_ptr keeps the promise alive for the detached thread even if the test returns first.
  // The wait is capped at 20 seconds.
  auto result = std::make_shared<std::promise<std::vector<Span>>>();
  auto done = result->get_future();
  std::thread([&t, result] { result->set_value(spans_of(t, "x<a>")); }).detach();
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "encode did not finish";
    std::_Exit(1);  // the worker spins forever; do not hang the test run
  }
  EXPECT_EQ(done.get(), (std::vector<Span>{{'x', 0, 1}, {301, 1, 4}}));
  EXPECT_EQ(t.added_token_id(""), 300);  // still in the tables
}

TEST(EncodeVocab, ByteMissingFromVocabIsDropped) {
  // 'q' is left out of the vocabulary. Its byte yields no token, and the other tokens keep their
  // original offsets.
  const Tokenizer t = make_tokenizer("missing", {}, nlohmann::json::array(), "q");
  EXPECT_EQ(spans_of(t, "aqb"), (std::vector<Span>{{'a', 0, 1}, {'b', 2, 3}}));
  EXPECT_EQ(spans_of(t, "q a"), (std::vector<Span>{{' ', 1, 2}, {'a', 2, 3}}));
  // Its neighbours are adjacent for merging; the merged token covers the gap.
  const Tokenizer m = make_tokenizer("missing_merge", {{"a", "b"}}, nlohmann::json::array(), "q");
  // "a" and "b" merge into 256, and the merged token spans [0,3), including the skipped 'q'.
  EXPECT_EQ(spans_of(m, "aqb"), (std::vector<Span>{{256, 0, 3}}));
}

// Many keys (the table grows several times), keys that are prefixes of each
// other, a clear that forgets them all while the slots stay, and room
// reserved ahead of a round (as start-up does).
TEST(EncodeMemo, FindsWhatWasAddedUntilCleared) {
  PretokenMemo memo;
  // Key i is 1 to 7 'a's followed by i/7, so every i gets a distinct key. Some keys are prefixes
  // of others: i=7 gives "a1" and i=70 gives "a10".
  auto key = [](int i) { return std::string(std::size_t(1 + i % 7), 'a') + std::to_string(i / 7); };
  for (int round = 0; round < 3; ++round) {
    // Room is reserved only in the last round, after a clear.
    if (round == 2) memo.reserve(8192, 64 << 10);
    for (int i = 0; i < 3000; ++i) {
      const std::string k = key(i);
      // Every key must be absent before it is added, including in the rounds after a clear.
      ASSERT_EQ(memo.find(k, PretokenMemo::hash_of(k)), nullptr) << k;
      memo.add(k, PretokenMemo::hash_of(k), std::uint32_t(i), std::uint32_t(round));
    }
    for (int i = 0; i < 3000; ++i) {
      const std::string k = key(i);
      const PretokenMemo::Entry* e = memo.find(k, PretokenMemo::hash_of(k));
      ASSERT_NE(e, nullptr) << k;
      EXPECT_EQ(e->pieces_at, std::uint32_t(i));
      // The values stored by add come back as pieces_at and count.
      EXPECT_EQ(e->count, std::uint32_t(round));
    }
    memo.clear();
  }
}
