/*
 * Tests two ways of splitting a model reply into reasoning and content. split_reasoning takes a
 * whole text, and ReasoningFilter takes streamed pieces through feed and a final flush. Table
 * cases pin the closing-tag variants, line-feed trimming and opening-tag stripping. Scripted
 * streams pin exactly what each feed or flush call releases and what it holds back. Randomized
 * tests join the filter's releases and check that the result does not depend on where the text is
 * cut, and that it equals split_reasoning's result on texts without carriage returns or opening
 * tags.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prompt/reasoning.h"

namespace {

// One whole-text case: the input, whether the reply opens in thinking mode, and the exact
// reasoning and content split_reasoning must write.
struct SplitCase {
  const char* text;
  // When false, the text is all content even if it holds "</think>", as the first case shows.
  bool thinking;
  const char* reasoning;
  const char* content;
};

// The cases show that stripping an opening tag also drops everything before it ("a<thinking>b..."
// gives reasoning "b..."). Line feeds are trimmed from the end of the reasoning and the start of
// the content, but a leading line feed of the reasoning stays ("<think>\nA\n</think>" gives
// "\nA").
TEST(SplitReasoning, TagsTrimsAndOpeningStrip) {
  const SplitCase cases[] = {
      {"A</think>B", false, "", "A</think>B"},
      {"\n\nA\n", false, "", "\n\nA\n"},
      {"<think>\nA\n</think>\n\nB", true, "\nA", "B"},
      {"A</ think>B", true, "A", "B"},
      {"A</think >B", true, "A", "B"},
      {"A</thinking>B</think>C", true, "A", "B</think>C"},
      // The earliest position wins, not the order in which the tags are tried.
      {"A</think >B</think>C", true, "A", "B</think>C"},
      {"A</ think>B</thinking>C", true, "A", "B</thinking>C"},
      // No tag: everything is reasoning, the opening tag kept.
      {"<think>\nA\n\n", true, "<think>\nA", ""},
      {"", true, "", ""},
      // Only line feeds are trimmed.
      {"A\r\n \n</think>\n\r\nB\n", true, "A\r\n ", "\r\nB\n"},
      {"\n</think>\n", true, "", ""},
      // First "<think>" is stripped, else the first "<thinking>".
      {"<thinking>x<think>y</think>z", true, "y", "z"},
      {"<think>x<think>y</think>z", true, "x<think>y", "z"},
      {"a<thinking>b<thinking>c</thinking>d", true, "b<thinking>c", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The outputs start as "junk", so a pass proves split_reasoning replaces them rather than
    // appending to them.
    std::string reasoning = "junk", content = "junk";
    split_reasoning(c.text, c.thinking, &reasoning, &content);
    EXPECT_EQ(reasoning, c.reasoning);
    EXPECT_EQ(content, c.content);
  }
}

// One streaming call; reasoning and content are what that single feed or flush call must release.
struct Step {
  const char* piece;  // nullptr: flush
  const char* reasoning;
  const char* content;
};

// Fresh empty outputs for each step make every expectation cover only that call's release, not the
// running total.
void run_steps(ReasoningFilter& f, const std::vector<Step>& steps) {
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    std::string reasoning, content;
    if (s.piece) {
      f.feed(s.piece, &reasoning, &content);
    } else {
      f.flush(&reasoning, &content);
    }
    EXPECT_EQ(reasoning, s.reasoning);
    EXPECT_EQ(content, s.content);
  }
}

// A possible closing tag is held only up to seven bytes. "</think" split from "ing>" is held and
// recognised, while "</thinki" is released as reasoning before the rest arrives. Held line feeds
// and a held partial tag are released together once the next byte rules the tag out ("a\n\n</"
// then "b" gives "\n\n</b"). After the tag, leading "\r\n" and "\n" pieces are dropped until the
// first other character; later line feeds pass through.
TEST(ReasoningFilter, StreamingExamples) {
  struct Script {
    const char* name;
    bool think_block;
    std::vector<Step> steps;
  } scripts[] = {
      {"partial tag held", true, {{"Hello</thi", "Hello", ""}, {"nk>\n\nWorld", "", "World"}, {nullptr, "", ""}}},
      {"held line feeds fall outside", true, {{"abc\n\n", "abc", ""}, {"</think>x", "", "x"}}},
      {"thinking tag split after 7 bytes", true, {{"r</think", "r", ""}, {"ing>c", "", "c"}}},
      {"thinking tag split after 8 bytes leaks", true, {{"r</thinki", "r</thinki", ""}, {"ng>c", "", "c"}}},
      {"no think block", false, {{"\n\nA", "", "\n\nA"}, {"</think>\n", "", "</think>\n"}, {nullptr, "", ""}}},
      {"opening line breaks skipped once",
       true,
       {{"r</think>", "r", ""}, {"\r\n", "", ""}, {"\nB", "", "B"}, {"\n\nC", "", "\n\nC"}}},
      {"flush gives out the held partial tag", true, {{"abc</thi", "abc", ""}, {nullptr, "</thi", ""}}},
      {"flush trims line feeds of an open block", true, {{"abc\n\n", "abc", ""}, {nullptr, "", ""}}},
      {"flush of a closed filter", true, {{"a</think>", "a", ""}, {nullptr, "", ""}}},
      {"short buffers", true, {{"</t", "", ""}, {"hink", "", ""}, {">", "", ""}, {"\n", "", ""}, {"x", "", "x"}}},
      {"line feeds then held tag", true, {{"a\n\n</", "a", ""}, {"b", "\n\n</b", ""}}},
      {"earlier of the two tags", true, {{"a</thinking>b</think>c", "a", "b</think>c"}}},
      // Reasoning already handed out past the tag's line feeds is not taken back.
      {"end below sent", true, {{"a\nb", "a\nb", ""}, {"</think>c", "", "c"}}},
      {"character before a held tag", true, {{"\xF0\x9F\x98", "\xF0\x9F\x98", ""}, {"\x80</th", "\x80", ""}}},
  };
  for (auto& s : scripts) {
    SCOPED_TRACE(s.name);
    ReasoningFilter f;
    // Marking the filter closed and content_started skips the think block, so every byte is
    // content and no leading line feeds are dropped ("\n\nA" stays whole).
    if (!s.think_block) f.closed = f.content_started = true;
    run_steps(f, s.steps);
  }
}

// Concatenation of everything a run released, in order.
struct Joined {
  std::string reasoning, content;
};

// Feeds text in pieces ending at each ascending position in cuts, then the tail, then flushes. For
// example, "abc" with cuts {1} feeds "a", then "bc". Empty cuts give one feed of the whole text.
Joined run_filter(const std::string& text, const std::vector<size_t>& cuts, bool think_block) {
  ReasoningFilter f;
  if (!think_block) f.closed = f.content_started = true;
  Joined out;
  size_t from = 0;
  auto take = [&](std::string& r, std::string& c) {
    out.reasoning += r;
    out.content += c;
  };
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : text.size();
    std::string r, c;
    f.feed(std::string_view(text).substr(from, to - from), &r, &c);
    take(r, c);
    from = to;
  }
  std::string r, c;
  f.flush(&r, &c);
  take(r, c);
  return out;
}

// Joins zero to max_tokens tokens, drawn uniformly, so tags, partial tags and line breaks end up
// adjacent in every combination.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, int max_tokens) {
  std::string text;
  int n = std::uniform_int_distribution<int>(0, max_tokens)(rng);
  for (int i = 0; i < n; ++i) text += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
  return text;
}

// Cut positions lie in 1..len-1 in ascending order, never at either end. They fall at every
// position when bytewise is true, otherwise each with a 1-in-4 chance.
std::vector<size_t> random_cuts(std::mt19937& rng, size_t len, bool bytewise) {
  std::vector<size_t> cuts;
  for (size_t p = 1; p < len; ++p) {
    if (bytewise || std::uniform_int_distribution<int>(0, 3)(rng) == 0) cuts.push_back(p);
  }
  return cuts;
}

// The fixed seed makes any failing text reproducible, and the failing text is printed with each
// assertion.
TEST(ReasoningFilter, ChunkingDoesNotChangeTheJoinedOutput) {
  std::mt19937 rng(1234);
  const std::vector<std::string> alphabet = {
      "a",        "b",           "\n",      "\r",   " ",         "\xC3\xA9", "\xF0\x9F\x98\x80",
      "</think>", "</thinking>", "<think>", "</th", "</ think>", "<"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = random_text(rng, alphabet, 12);
    // Every fifth iteration runs without a think block, so everything must come out as content.
    bool think_block = iter % 5 != 0;
    std::vector<size_t> cuts = random_cuts(rng, text.size(), iter % 3 == 0);
    // A "</thinking>" cut after its 8th, 9th or 10th byte is handed out as reasoning.
    std::vector<size_t> kept;
    for (size_t cut : cuts) {
      bool inside = false;
      for (size_t p = text.find("</thinking>"); p != std::string::npos; p = text.find("</thinking>", p + 1)) {
        // Cuts after 8, 9 or 10 bytes of "</thinking>" are dropped. For a tag at position 3, cuts
        // 11, 12 and 13 go, while cut 10 (after "</think") stays because those seven bytes are
        // still held.
        if (cut >= p + 8 && cut <= p + 10) inside = true;
      }
      if (!inside) kept.push_back(cut);
    }
    Joined whole = run_filter(text, {}, think_block);
    Joined split = run_filter(text, kept, think_block);
    ASSERT_EQ(split.reasoning, whole.reasoning) << "text: " << text;
    ASSERT_EQ(split.content, whole.content) << "text: " << text;
  }
}

// The alphabet leaves out carriage returns, "</thinking>", "</ think>" and opening tags. That
// keeps the texts to cases where streaming and whole-text splitting are expected to agree.
TEST(ReasoningFilter, AgreesWithSplitReasoningOnPlainTexts) {
  std::mt19937 rng(99);
  const std::vector<std::string> alphabet = {"a", "\n", " ", "\xC3\xA9", "</think>", "</th", "<", "x"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = random_text(rng, alphabet, 12);
    // Every fourth iteration is not in thinking mode; the same flag drives both split_reasoning
    // and the filter's skipped think block.
    bool thinking = iter % 4 != 0;
    Joined streamed = run_filter(text, random_cuts(rng, text.size(), iter % 2 == 0), thinking);
    std::string reasoning, content;
    split_reasoning(text, thinking, &reasoning, &content);
    ASSERT_EQ(streamed.reasoning, reasoning) << "text: " << text;
    ASSERT_EQ(streamed.content, content) << "text: " << text;
  }
}

// Cuts {1,2,3,4,5} feed "x", then each byte of the four-byte sequence alone, then the tail in one
// piece. With the "\n" tail, that trailing line feed is trimmed at flush, so the reasoning is
// again just "x" plus the sequence.
TEST(ReasoningFilter, FourByteCharacterFedByteByByteArrivesWhole) {
  const std::string ch = "\xF0\x9F\x98\x80";
  for (const std::string& tail : {std::string("</think>ok"), std::string("\n")}) {
    Joined out = run_filter("x" + ch + tail, {1, 2, 3, 4, 5}, true);
    EXPECT_EQ(out.reasoning, "x" + ch);
  }
}

}  // namespace
