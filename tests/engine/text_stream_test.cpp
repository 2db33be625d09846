/*
 * Tests TextStream and take_valid_utf8. Harness feeds each token as a byte string, drives a
 * hand-moved clock, and uses a sink that can refuse pieces. Fixed cases cover UTF-8 replacement,
 * hold-back, stop strings, time to first token and a gone client. Broader checks compare the
 * output against a Python-made fixture and against ReferenceStops.
 */
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/text_stream.h"
#include "text_stream_reference.h"

namespace {

// "-" stands for an empty string. Hex digits are read in pairs, and a trailing odd digit is
// ignored.
std::string unhex(const std::string& h) {
  std::string out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

const std::string kFFFD = "\xEF\xBF\xBD";

// Tokens are indexes into a table of byte strings; the clock is a counter the
// test moves by hand.
struct Harness {
  // Members are built in declaration order and ts is declared last, so its callbacks see table,
  // pieces, now_ns and accept ready. They capture this, so a Harness must not be moved.
  std::vector<std::string> table;
  std::vector<std::string> pieces;
  int64_t now_ns = 1'000'000;
  bool accept = true;
  TextStream ts;

  explicit Harness(std::vector<std::string> stop)
      : ts(
            stop, [this](int32_t id) { return table.at(id); },
            [this](const std::string& p) {
              pieces.push_back(p);
              return accept;
            },
            [this] { return now_ns; }) {}

  bool feed(const std::string& bytes) {
    // Each feed adds one table entry, so the token id is its index.
    table.push_back(bytes);
    return ts.on_engine_token(static_cast<int32_t>(table.size() - 1), 0.f);
  }
};

TEST(TakeValidUtf8, ListedCases) {
  struct Case {
    std::string in;
    bool final;
    std::string out, left;
  } cases[] = {
      {"\xE2\x82", false, "", "\xE2\x82"},
      {"\xE2\x82", true, kFFFD, ""},
      {"\xE2\x82\xAC", false, "\xE2\x82\xAC", ""},
      {"\xC0\x41", false, kFFFD + "A", ""},
      {"\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD, ""},
      {"\xF0\x9F\x98"
       "A",
       false, kFFFD + "A", ""},
      {"\xF0\x9F\x98", false, "", "\xF0\x9F\x98"},
      // An invalid byte already present is replaced at once, not held.
      {"\xE2\x41", false, kFFFD + "A", ""},
      {"\xE2\x41", true, kFFFD + "A", ""},
      {"\xE0\x80", false, kFFFD + kFFFD, ""},
      {"\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD, ""},
      {"a\xF5\xFF", true, "a" + kFFFD + kFFFD, ""},
      {"ab\xC3", false, "ab", "\xC3"},
  };
  // An incomplete sequence stays pending unless final is set. Bytes that can never form a
  // character are replaced at once; "\xE2\x41" gives U+FFFD then "A" even when not final.
  for (const auto& c : cases) {
    std::string pending = c.in;
    EXPECT_EQ(take_valid_utf8(pending, c.final), c.out) << testing::PrintToString(c.in) << " final=" << c.final;
    EXPECT_EQ(pending, c.left) << testing::PrintToString(c.in);
  }
}

// Random byte strings cut at random token boundaries: the pieces plus the
// final flush equal Python's decode(..., 'replace') of the whole.
TEST(TakeValidUtf8, RandomChunkingMatchesPythonReplace) {
  std::ifstream f(std::string(TAVRIN_FIXTURES_DIR) + "/utf8_replace_cases.txt");
  ASSERT_TRUE(f.good());
  std::mt19937 rng(7);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string a, b;
    ls >> a >> b;
    const std::string in = unhex(a), want = unhex(b);
    // Chunk lengths run from 0 to 4, so empty tokens are fed too, yet no released piece may be
    // empty.
    for (int round = 0; round < 4; ++round) {
      Harness h({});
      size_t i = 0;
      while (i < in.size()) {
        size_t len = std::uniform_int_distribution<size_t>(0, 4)(rng);
        len = std::min(len, in.size() - i);
        h.feed(in.substr(i, len));
        i += len;
      }
      h.ts.final_flush();
      ASSERT_EQ(h.ts.released, want) << "input " << a;
      for (const auto& p : h.pieces) EXPECT_FALSE(p.empty());
    }
    ++n;
  }
  // Guards against a missing or truncated fixture that would pass trivially.
  EXPECT_GT(n, 100);
}

TEST(TextStream, AnswerTagHoldBackAndTtft) {
  Harness h({"</answer>"});
  h.now_ns += 5'000'000;
  // The nine-byte stop string keeps back eight bytes. "Hello" is all held, and after " world" 11 -
  // 8 = 3 bytes, "Hel", are released.
  EXPECT_TRUE(h.feed("Hello"));
  EXPECT_TRUE(h.pieces.empty());
  h.now_ns += 7'000'000;
  EXPECT_TRUE(h.feed(" world"));
  ASSERT_EQ(h.pieces, std::vector<std::string>{"Hel"});
  // TTFT runs from the clock at construction (1 ms) to the first release (13 ms). The final flush
  // does not change it.
  EXPECT_DOUBLE_EQ(h.ts.ttft_ms, 12.0);
  h.now_ns += 1'000'000;
  h.ts.final_flush();
  EXPECT_EQ(h.pieces, (std::vector<std::string>{"Hel", "lo world"}));
  EXPECT_DOUBLE_EQ(h.ts.ttft_ms, 12.0);
  EXPECT_FALSE(h.ts.stopped);
  EXPECT_EQ(h.ts.tokens_seen, 2);
}

TEST(TextStream, HoldBackNeverSplitsACharacter) {
  struct Case {
    std::string text, released;
  } cases[] = {
      {"a\xC3\xA9", "a"},  // cut would land on the continuation byte
      {"\xC3\xA9"
       "a",
       ""},
  };
  for (const auto& c : cases) {
    // "xyz" keeps back two bytes. In "\xC3\xA9a", the cut at 1 lands on a continuation byte and
    // moves back to 0, so nothing is released.
    Harness h({"xyz"});
    h.feed(c.text);
    EXPECT_EQ(h.ts.released, c.released) << c.text;
    h.ts.final_flush();
    EXPECT_EQ(h.ts.released, c.text);
  }
}

TEST(TextStream, StopStrings) {
  struct Case {
    std::vector<std::string> stop;
    std::vector<std::string> tokens;
    std::string released;
    size_t stop_token;  // index of the token that returned false; npos: none
  } cases[] = {
      {{"END", "STOP"}, {"xxSTOP yyEND"}, "xx", 0},
      {{"STOP"}, {"go ST", "OP now"}, "go ", 1},
      // The earliest match in the hold when it is found wins, even though
      // "abcd" started first.
      {{"abcd", "c"}, {"ab", "c", "d"}, "ab", 1},
      // A stop string made of a split character.
      {{"\xE2\x82\xAC"}, {"1 \xE2", "\x82", "\xAC", "2"}, "1 ", 2},
      {{"</s>"}, {"abc"}, "abc", std::string::npos},
  };
  for (const auto& c : cases) {
    Harness h(c.stop);
    size_t stopped_at = std::string::npos;
    // Feeding ends at the first false, so stop_token is the token that completed the match.
    for (size_t i = 0; i < c.tokens.size() && stopped_at == std::string::npos; ++i) {
      if (!h.feed(c.tokens[i])) stopped_at = i;
    }
    if (stopped_at == std::string::npos) h.ts.final_flush();
    EXPECT_EQ(h.ts.released, c.released) << c.tokens[0];
    EXPECT_EQ(stopped_at, c.stop_token) << c.tokens[0];
    EXPECT_EQ(h.ts.stopped, c.stop_token != std::string::npos);
    EXPECT_FALSE(h.ts.client_gone);
  }
}

TEST(TextStream, NoStopStringsReleasesWholeCharactersAtOnce) {
  Harness h({});
  // With no stop strings, only an incomplete character is held, and the final flush turns leftover
  // bytes into U+FFFD.
  h.feed("\xE2\x82");
  EXPECT_TRUE(h.pieces.empty());
  h.feed("\xAC");
  EXPECT_EQ(h.pieces, std::vector<std::string>{"\xE2\x82\xAC"});
  h.feed("\xE2\x82");
  h.ts.final_flush();
  EXPECT_EQ(h.pieces.back(), kFFFD);
}

TEST(TextStream, ShortOutputReleasedAtFinalFlushTakesTtftThere) {
  Harness h({"a very long stop"});
  // The hold of fifteen bytes keeps "ok" back, so TTFT stays 0 until the final flush at 8 ms,
  // which gives 7 ms.
  h.now_ns += 3'000'000;
  h.feed("ok");
  h.now_ns += 4'000'000;
  EXPECT_TRUE(h.pieces.empty());
  EXPECT_EQ(h.ts.ttft_ms, 0);
  h.ts.final_flush();
  EXPECT_EQ(h.pieces, std::vector<std::string>{"ok"});
  EXPECT_DOUBLE_EQ(h.ts.ttft_ms, 7.0);
}

TEST(TextStream, GoneClientKeepsItsPieceAndStopsReleasing) {
  Harness h({});
  EXPECT_TRUE(h.feed("one "));
  h.accept = false;
  // The refused piece still counts as released. The stream marks client_gone, not stopped, and
  // sends nothing more, even at final flush.
  EXPECT_FALSE(h.feed("two "));
  EXPECT_TRUE(h.ts.client_gone);
  EXPECT_FALSE(h.ts.stopped);
  EXPECT_EQ(h.ts.released, "one two ");
  EXPECT_FALSE(h.feed("three"));
  h.ts.final_flush();
  EXPECT_EQ(h.ts.released, "one two ");
  EXPECT_EQ(h.pieces.size(), 2u);
}

// Against the whole-hold rescan: random texts over a small alphabet (with a
// two-byte character), random chunkings and overlapping stop lists.
TEST(TextStream, MatchesWholeHoldRescan) {
  std::mt19937 rng(11);
  const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9", " "};
  auto rand_text = [&](size_t max_chars) {
    std::string s;
    size_t n = std::uniform_int_distribution<size_t>(0, max_chars)(rng);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int iter = 0; iter < 3020; ++iter) {
    std::vector<std::string> stop;
    size_t nstop = rng() % 5;
    // The last rounds hold back more than the buffer keeps before compacting.
    const bool long_run = iter >= 3000;
    if (long_run) stop.push_back(std::string(5000 + rng() % 7, 'a'));
    for (size_t i = 0; i < nstop; ++i) {
      std::string s = rand_text(6);
      if (s.empty()) s = "c";
      stop.push_back(s);
    }
    const std::string text = rand_text(long_run ? 20000 : 60);
    Harness h(stop);
    ReferenceStops ref(stop);
    std::string pend;
    size_t i = 0;
    bool live = true;
    while (i < text.size() && live) {
      size_t len = std::min<size_t>(rng() % 5, text.size() - i);
      const std::string tok = text.substr(i, len);
      i += len;
      pend += tok;
      // The reference gets only whole characters through its own pending buffer, while TextStream
      // gets raw token bytes. Return values and holds must agree after every token.
      const bool want = ref.scan(take_valid_utf8(pend, false));
      const bool got = h.feed(tok);
      ASSERT_EQ(got, want) << "iter " << iter;
      ASSERT_EQ(std::string(h.ts.hold()), ref.hold) << "iter " << iter;
      live = got;
    }
    if (live) {
      // With no stop reached, the reference takes the remaining bytes as final before flushing, as
      // final_flush does.
      ref.scan(take_valid_utf8(pend, true));
      ref.flush();
      h.ts.final_flush();
    }
    ASSERT_EQ(h.pieces, ref.pieces) << "iter " << iter << " text " << text;
    ASSERT_EQ(h.ts.stopped, ref.stopped);
  }
}

}  // namespace
