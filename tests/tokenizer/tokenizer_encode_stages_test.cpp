// Normalisation, pre-token cuts and the BPE merge loop, each on its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/utf8_text.h"
#include "tokenizer/tokenizer_encode_stages.h"

using encode_stages::Cut;
using encode_stages::Normalized;
using encode_stages::Piece;

namespace {

// Where each byte of the normalised text came from.
std::vector<std::uint32_t> sources(const Normalized& n) {
  // For each byte of the normalised text, the input offset that n.source reports for it.
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n.text.size(); ++i) out.push_back(n.source(i));
  return out;
}

// Returns the pre-token strings of text and checks two things along the way: the cuts tile the
// text, and cutting one pre-token at a time gives the same cuts.
std::vector<std::string> cuts_of(const std::string& text) {
  std::vector<Cut> cuts;
  encode_stages::pretokenize(text, &cuts);
  std::vector<std::string> out;
  std::size_t at = 0;
  for (const Cut& c : cuts) {
    EXPECT_EQ(c.begin, at) << "cuts must tile the text";
    // The next cut must begin where this one ends.
    at = c.end;
    out.push_back(text.substr(c.begin, c.end - c.begin));
  }
  EXPECT_EQ(at, text.size());
  // Cut again one pre-token per pass, each pass starting where the last stopped.
  std::vector<Cut> one_by_one;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t before = one_by_one.size();
    // With a limit of one, pretokenize appends a single cut and returns the offset where the next
    // pass resumes.
    from = encode_stages::pretokenize(text, from, 1, &one_by_one);
    EXPECT_EQ(one_by_one.size(), before + 1);
  }
  EXPECT_EQ(one_by_one.size(), cuts.size());
  // Iterating only up to the shorter length keeps indexing in range even when the counts already
  // differ.
  for (std::size_t k = 0; k < std::min(cuts.size(), one_by_one.size()); ++k)
    EXPECT_TRUE(one_by_one[k].begin == cuts[k].begin && one_by_one[k].end == cuts[k].end) << k;
  return out;
}

}  // namespace

TEST(EncodeNormalize, RepairsAndComposesWithSourceOffsets) {
  // Each case gives an input, the expected NFC text, and the expected source offset of every
  // output byte. For example, "a\xFF" "b" becomes a, EF BF BD, b, and all three replacement bytes
  // map to offset 1.
  struct Case {
    const char* name;
    std::string input;
    std::string text;
    std::vector<std::uint32_t> source;
  } cases[] = {
      {"empty", "", "", {}},
      {"ascii is copied", "ab c", "ab c", {0, 1, 2, 3}},
      {"bad byte becomes U+FFFD at its offset",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       {0, 1, 1, 1, 2}},
      {"each bad byte separately",
       "\xE2\x82"
       "A",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A",
       {0, 0, 0, 1, 1, 1, 2}},
      {"surrogate encoding is invalid",
       "\xED\xA0\x80",
       utf8_text({0xFFFD, 0xFFFD, 0xFFFD}),
       {0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {"overlong is invalid", "\xC0\xAF", utf8_text({0xFFFD, 0xFFFD}), {0, 0, 0, 1, 1, 1}},
      {"truncated at the end", "\xF0\x9F\x98", utf8_text({0xFFFD, 0xFFFD, 0xFFFD}), {0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {"e + acute composes", "e\xCC\x81", "\xC3\xA9", {0, 1}},
      {"precomposed stays", "\xC3\xA9", "\xC3\xA9", {0, 1}},
      {"marks reorder, spans do not stay monotonic",
       utf8_text({'a', 0x301, 0x323}),
       utf8_text({0x1EA1, 0x301}),
       {0, 1, 3, 1, 2}},
      {"jamo compose to a syllable", utf8_text({0x1100, 0x1161, 0x11A8}), utf8_text({0xAC01}), {0, 3, 6}},
      {"syllable + trailing jamo", utf8_text({0xAC00, 0x11A8}), utf8_text({0xAC01}), {0, 2, 4}},
      {"syllable alone", utf8_text({0xAC01}), utf8_text({0xAC01}), {0, 1, 2}},
      {"singleton decomposes (ohm sign)", utf8_text({0x2126}), utf8_text({0x3A9}), {0, 1}},
      {"excluded composite stays decomposed", utf8_text({0x0958}), utf8_text({0x915, 0x93C}), {0, 1, 2, 0, 1, 2}},
      {"last ascii before a mark composes",
       utf8_text({'x', 'e', 0x301, 'y'}),
       utf8_text({'x', 0xE9, 'y'}),
       {0, 1, 2, 4}},
      {"kana + voicing mark", utf8_text({0x304B, 0x3099}), utf8_text({0x304C}), {0, 2, 4}},
      {"mark with no starter stays", utf8_text({0x301, 'a'}), utf8_text({0x301, 'a'}), {0, 1, 2}},
      // Characters copied without decomposing sit next to ones that are not.
      {"bad byte between ideographs",
       utf8_text({0x4E2D}) + "\xFF" + utf8_text({0x6587}),
       utf8_text({0x4E2D, 0xFFFD, 0x6587}),
       {0, 1, 2, 3, 3, 3, 4, 5, 6}},
      {"U+FFFD in the input is copied", utf8_text({0xFFFD, 0x416}), utf8_text({0xFFFD, 0x416}), {0, 1, 2, 3, 4}},
      {"cyrillic + breve composes", utf8_text({0x416, 0x438, 0x306}), utf8_text({0x416, 0x439}), {0, 1, 2, 4}},
      {"precomposed + mark below recomposes", utf8_text({0xEA, 0x323, 'a'}), utf8_text({0x1EC7, 'a'}), {0, 0, 1, 4}},
      {"class-0 second of a pair", utf8_text({0xB15, 0xB47, 0xB3E}), utf8_text({0xB15, 0xB4B}), {0, 1, 2, 3, 5, 7}},
      {"emoji, joiner and tone stay",
       utf8_text({0x1F600, 0x200D, 0x1F3FB}),
       utf8_text({0x1F600, 0x200D, 0x1F3FB}),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    Normalized n;
    // The range covers the whole input.
    encode_stages::normalize(c.input, 0, c.input.size(), &n);
    EXPECT_EQ(n.text, c.text) << c.name;
    EXPECT_EQ(sources(n), c.source) << c.name;
  }
}

TEST(EncodeNormalize, OffsetsAreFromTheSegmentStart) {
  const std::string input =
      "xx"
      "e\xCC\x81"
      "yy";
  Normalized n;
  // The segment is [2,5), that is e followed by CC 81. The sources {0,1} are counted from the
  // segment start, not from the start of the string.
  encode_stages::normalize(input, 2, 5, &n);
  EXPECT_EQ(n.text, "\xC3\xA9");
  EXPECT_EQ(sources(n), (std::vector<std::uint32_t>{0, 1}));
  // A sequence cut by the segment end is repaired byte by byte.
  encode_stages::normalize("\xC3\xA9", 0, 1, &n);
  EXPECT_EQ(n.text, "\xEF\xBF\xBD");
}

TEST(EncodeNormalize, LongMarkRunIsSortedStably) {
  // a + alternating U+0301 (class 230) and U+0316 (class 220): the 220s move
  // ahead in their order, then a composes with the first U+0301 (a 220 mark
  // does not block it).
  std::string in = "a";
  // The loop adds 1000 U+0301 marks at even i and 1000 U+0316 marks at odd i. Expected output:
  // U+00E1, then the 1000 U+0316, then the 999 remaining U+0301.
  const int n = 2000;
  for (int i = 0; i < n; ++i) in += utf8_text({i % 2 ? 0x316u : 0x301u});
  Normalized out;
  encode_stages::normalize(in, 0, in.size(), &out);
  std::string marks, acutes;
  for (int i = 0; i < n / 2; ++i) marks += utf8_text({0x316});
  for (int i = 1; i < n / 2; ++i) acutes += utf8_text({0x301});
  EXPECT_EQ(out.text, utf8_text({0xE1}) + marks + acutes);
  std::uint64_t prev = 0;
  // Bytes 0 and 1 are U+00E1, and each U+0316 takes two bytes. Strictly increasing sources show
  // that the 220-class marks kept their input order.
  for (std::size_t k = 2; k < 2 + marks.size(); k += 2) {
    EXPECT_GT(out.source(k), prev);
    prev = out.source(k);
  }
}

// Every line of the conformance file: NFC(c1)=NFC(c2)=NFC(c3)=c2 and
// NFC(c4)=NFC(c5)=c4; every other code point is unchanged.
TEST(EncodeNormalize, ConformanceFile) {
#ifdef _WIN32
  GTEST_SKIP() << "reads the Debian unicode-data file";
#else
  // The compressed file's presence is tested by opening it; a missing file skips the test.
  const char* bz = "/usr/share/unicode/NormalizationTest.txt.bz2";
  if (std::FILE* f = std::fopen(bz, "rb")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "unicode-data is not installed";
  }
  const ScratchDir dir;
  const std::string text = dir / "NormalizationTest.txt";
  // The file is decompressed into the scratch directory through a shell bzip2 command.
  ASSERT_EQ(std::system((std::string("bzip2 -dc ") + bz + " > '" + text + "'").c_str()), 0);
  std::ifstream in(text);
  ASSERT_TRUE(in);
  std::string line;
  // part1 is true only inside the @Part1 section. Code points listed there are collected so the
  // final sweep skips them.
  bool part1 = false;
  std::set<std::uint32_t> listed;
  int lines = 0, failures = 0;
  // Turns a column of space-separated hex code points into UTF-8 text.
  auto field = [](const std::string& f) {
    std::string s;
    std::istringstream is(f);
    std::string hex;
    while (is >> hex) utf8::append(&s, std::uint32_t(std::stoul(hex, nullptr, 16)));
    return s;
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      part1 = line.starts_with("@Part1");
      continue;
    }
    std::vector<std::string> c;
    std::size_t at = 0;
    // Each line's first five semicolon-separated columns become c1..c5.
    for (int k = 0; k < 5; ++k) {
      const std::size_t semi = line.find(';', at);
      c.push_back(field(line.substr(at, semi - at)));
      at = semi + 1;
    }
    // In Part 1 the first column is a single code point, and that is the one the sweep must skip.
    if (part1) listed.insert(std::uint32_t(std::stoul(line.substr(0, line.find(';')), nullptr, 16)));
    ++lines;
    // Columns 1 to 3 must normalise to c2 (index 1), and columns 4 and 5 to c4 (index 3).
    const std::string want[5] = {c[1], c[1], c[1], c[3], c[3]};
    for (int k = 0; k < 5; ++k) {
      if (encode_stages::nfc(c[k]) != want[k] && ++failures <= 10)
        ADD_FAILURE() << "line: " << line << " column " << k + 1;
    }
  }
  // Guards against a file that parsed to almost nothing.
  EXPECT_GT(lines, 10000);
  EXPECT_EQ(failures, 0);
  int unchanged_failures = 0;
  // Every code point outside the surrogate range and not listed in Part 1 must come through NFC
  // unchanged.
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || listed.count(cp)) continue;
    const std::string s = utf8_text({cp});
    if (encode_stages::nfc(s) != s && ++unchanged_failures <= 10) ADD_FAILURE() << "changed: U+" << std::hex << cp;
  }
  EXPECT_EQ(unchanged_failures, 0);
#endif
}

// Each case lists the expected pre-token strings, and cuts_of also checks tiling and one-at-a-time
// cutting. For example, "a   b" gives "a", "  ", " b": the last blank joins the letter after it,
// and the other two stay a run.
TEST(EncodePretokenize, CutsLikeTheSplitRule) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> cuts;
  } cases[] = {
      {"empty", "", {}},
      {"contraction 't", "don't", {"don", "'t"}},
      {"contraction upper 'LL", "I'LL", {"I", "'LL"}},
      {"contractions 're 've 'm 'd 's",
       "we're I've I'm he'd it's",
       {"we", "'re", " I", "'ve", " I", "'m", " he", "'d", " it", "'s"}},
      {"long s counts as s", "'" + utf8_text({0x17F}) + " ", {"'" + utf8_text({0x17F}), " "}},
      {"not a contraction", "'x", {"'x"}},
      {"apostrophe alone at the end", "a'", {"a", "'"}},
      {"'l without second l", "'lo", {"'lo"}},
      {"three blanks between letters", "a   b", {"a", "  ", " b"}},
      {"blanks at the segment end", "a  ", {"a", "  "}},
      {"line feeds then blanks", "x\n\n  y", {"x", "\n\n", " ", " y"}},
      {"symbols take trailing line ends", "hello!!!\n", {"hello", "!!!\n"}},
      {"digits one by one", "2024", {"2", "0", "2", "4"}},
      {"replacement char prefixes letters", "a" + utf8_text({0xFFFD}) + "b", {"a", utf8_text({0xFFFD}) + "b"}},
      {"blank + symbols", "a .,;b", {"a", " .,;", "b"}},
      {"blank before digit", "a 1", {"a", " ", "1"}},
      {"tab before symbol", "\t!", {"\t", "!"}},
      {"line feed does not prefix letters", "\nab", {"\n", "ab"}},
      {"carriage return + line feed run", "a \r\n \r\n  b", {"a", " \r\n \r\n", " ", " b"}},
      {"symbol then letters", "(foo)", {"(foo", ")"}},
      {"underscore prefixes letters", "x_y", {"x", "_y"}},
      {"cjk run is one pre-token",
       utf8_text({0x4F60, 0x597D, 0x3002}),
       {utf8_text({0x4F60, 0x597D}), utf8_text({0x3002})}},
      {"no-break space is white space",
       "a" + utf8_text({0xA0, 0xA0}) + "b",
       {"a", utf8_text({0xA0}), utf8_text({0xA0}) + "b"}},
      {"ideographic space + number", utf8_text({0x3000}) + "7", {utf8_text({0x3000}), "7"}},
      {"combining mark is a symbol", "e" + utf8_text({0x301}) + "!", {"e", utf8_text({0x301}) + "!"}},
      {"15.1 letter", utf8_text({0x2EBF0, 0x2EE5D}), {utf8_text({0x2EBF0, 0x2EE5D})}},
      {"roman numeral is a number", utf8_text({0x2165, 0x2166}), {utf8_text({0x2165}), utf8_text({0x2166})}},
      {"ideographic spaces between letters",
       "a" + utf8_text({0x3000, 0x3000, 0x3000}) + "b",
       {"a", utf8_text({0x3000, 0x3000}), utf8_text({0x3000}) + "b"}},
      {"four-byte letters after a symbol", "#" + utf8_text({0x20000, 0x20001}), {"#" + utf8_text({0x20000, 0x20001})}},
  };
  for (const Case& c : cases) EXPECT_EQ(cuts_of(c.text), c.cuts) << c.name;
}

namespace {

using MergeTable = std::unordered_map<std::uint64_t, std::uint64_t>;

// Same call shape as the tokenizer's merge lookup. It returns false for a pair that is not in the
// table; otherwise it writes the packed rank and id.
struct TableLookup {
  const MergeTable* t;
  bool operator()(std::uint64_t k, std::uint64_t* v) const {
    auto it = t->find(k);
    if (it == t->end()) return false;
    *v = it->second;
    return true;
  }
};

// The left id goes in the high 32 bits and the right id in the low 32. Casting b to uint32 keeps a
// negative id from sign-extending into the high half. For example, key(1,2) = 0x0000000100000002.
std::uint64_t key(int a, int b) { return (std::uint64_t(a) << 32) | std::uint32_t(b); }
// The rank goes in the high half and the merged id in the low half.
std::uint64_t val(std::uint32_t rank, int id) { return (std::uint64_t(rank) << 32) | std::uint32_t(id); }

// Piece i covers [i, i+1), one position per input id.
std::vector<Piece> pieces(const std::vector<int>& ids) {
  std::vector<Piece> s;
  for (std::size_t i = 0; i < ids.size(); ++i) s.push_back(Piece{ids[i], std::uint32_t(i), std::uint32_t(i + 1)});
  return s;
}

// Renders the id and range of every piece, so one string comparison checks all three fields and
// prints both sides on a mismatch.
std::string show(const std::vector<Piece>& s) {
  std::ostringstream os;
  for (const Piece& p : s) os << p.id << "[" << p.begin << "," << p.end << ") ";
  return os.str();
}

}  // namespace

TEST(EncodeBpe, StepRules) {
  // The cases show that a step merges the lowest-ranked pair at every non-overlapping place, left
  // to right: {1,1,1,1} gives {2,2}, and the (2,1) pair exists only afterwards. In "rank compared
  // unsigned", rank 0x80000000 is larger than 1, so (2,3) merges first and the result is {1,8}.
  struct Case {
    const char* name;
    MergeTable table;
    std::vector<int> in;
    std::vector<int> out;
  } cases[] = {
      {"three equal ids: merged then the third", {{key(1, 1), val(0, 9)}}, {1, 1, 1}, {9, 1}},
      {"four equal ids", {{key(1, 1), val(0, 9)}}, {1, 1, 1, 1}, {9, 9}},
      {"lowest rank first", {{key(1, 2), val(5, 7)}, {key(2, 3), val(1, 8)}}, {1, 2, 3}, {1, 8}},
      {"created pair waits for the next step",
       // (2,1) ranks below (1,1) but only exists after the (1,1) step.
       {{key(1, 1), val(1, 2)}, {key(2, 1), val(0, 3)}},
       {1, 1, 1, 1},
       {2, 2}},
      {"created pair merges on the next step", {{key(1, 1), val(1, 2)}, {key(2, 1), val(0, 3)}}, {1, 1, 1}, {3}},
      {"merge into an id equal to its left", {{key(1, 2), val(0, 1)}}, {1, 2, 2, 2}, {1}},
      {"no merges", {}, {3, 4, 5}, {3, 4, 5}},
      {"rank compared unsigned", {{key(1, 2), val(0x80000000u, 7)}, {key(2, 3), val(1, 8)}}, {1, 2, 3}, {1, 8}},
  };
  for (const Case& c : cases) {
    // Each case runs through the literal routine and then through the fast one.
    for (int fast = 0; fast < 2; ++fast) {
      std::vector<Piece> s = pieces(c.in);
      if (fast) encode_stages::bpe_merge(&s, TableLookup{&c.table});
      else encode_stages::bpe_literal(&s, TableLookup{&c.table});
      std::vector<int> ids;
      for (const Piece& p : s) ids.push_back(p.id);
      EXPECT_EQ(ids, c.out) << c.name << (fast ? " (fast)" : " (literal)");
      // Merged pieces still span the whole input: the first begins at 0 and the last ends at the
      // input length.
      if (!s.empty()) {
        EXPECT_EQ(s.front().begin, 0u);
        EXPECT_EQ(s.back().end, c.in.size());
      }
    }
  }
}

TEST(EncodeBpe, FastEqualsLiteralOnRandomTables) {
  // A fixed seed makes every table and round reproducible.
  std::mt19937 rng(12345);
  for (int table_no = 0; table_no < 200; ++table_no) {
    // Small alphabet, merged ids that may repeat or equal an input id, ranks
    // with gaps and in any order relative to the ids they make.
    MergeTable table;
    // The alphabet has 2 to 5 ids, and there are 0 to 23 merges.
    const int alphabet = 2 + int(rng() % 4);
    int next_id = alphabet;
    const int merges = int(rng() % 24);
    std::vector<std::uint32_t> ranks;
    // Rank m*(1..3) leaves gaps and can repeat; for example, m=1 with factor 2 and m=2 with factor
    // 1 both give 2. The shuffle makes rank order unrelated to creation order.
    for (int m = 0; m < merges; ++m) ranks.push_back(std::uint32_t(m * (1 + rng() % 3)));
    std::shuffle(ranks.begin(), ranks.end(), rng);
    for (int m = 0; m < merges; ++m) {
      // Operands are drawn from every id made so far, so merges can combine earlier results.
      const int a = int(rng() % next_id), b = int(rng() % next_id);
      int merged;
      // One merge in four reuses an existing id; the rest get a fresh id.
      switch (rng() % 4) {
        case 0: merged = int(rng() % next_id); break;  // an existing id
        default: merged = next_id++; break;
      }
      // A key drawn twice keeps only its last value.
      table[key(a, b)] = val(ranks[m], merged);
    }
    for (int round = 0; round < 20; ++round) {
      // Up to 120 pieces, and every fourth round up to 400 (a heap alone
      // below 128 pieces, the queue and heap above).
      std::vector<int> ids(rng() % (round % 4 ? 120 : 400));
      for (int& id : ids) id = int(rng() % alphabet);
      std::vector<Piece> slow = pieces(ids), fast = pieces(ids);
      encode_stages::bpe_literal(&slow, TableLookup{&table});
      encode_stages::bpe_merge(&fast, TableLookup{&table});
      // Both ids and ranges must match.
      ASSERT_EQ(show(fast), show(slow)) << "table " << table_no << " round " << round;
    }
  }
}
