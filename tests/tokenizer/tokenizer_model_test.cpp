/*
 * Tests for loading and decoding a tokenizer.json model. Each test writes a JSON document into a
 * scratch directory with write_tokenizer, loads it with Tokenizer::load, and then checks either
 * the parsed tables through tables_of() or the output of decode and decode_bytes. The cases cover
 * merge ranks, added tokens that override vocabulary ids, load failures and their error text, and
 * reloading. They also check that member order or repeated keys give the same result as the
 * re-serialised document, and that invalid UTF-8 is replaced on decode.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/real_tokenizer.h"
#include "support/scratch_dir.h"
#include "support/utf8_text.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_encode_stages.h"
#include "tokenizer/tokenizer_internal.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes `content` as tokenizer.json into a fresh directory and returns it;
// the directories go when the program ends.
std::string write_tokenizer(const std::string& name, const std::string& content) {
  // One static root serves every call, so callers must pass distinct names; the same name would
  // reuse the directory and overwrite the earlier file.
  static const ScratchDir root("tokenizer_model");
  fs::path dir = fs::current_path() / root.path() / name;
  fs::create_directories(dir);
  // Binary mode writes the bytes unchanged. The temporary stream is flushed and closed at the end
  // of this statement, before any load reads the file.
  std::ofstream(dir / "tokenizer.json", std::ios::binary) << content;
  // The generic form uses forward slashes, which LoadFailures relies on when it builds the
  // expected "cannot open .../tokenizer.json" text.
  return dir.generic_string();
}

Tokenizer load_ok(const std::string& name, const std::string& content) {
  Tokenizer t;
  std::string err;
  // EXPECT rather than ASSERT, so a failed load still returns a tokenizer and the test goes on;
  // the load's error text becomes the failure message.
  EXPECT_TRUE(t.load(write_tokenizer(name, content), &err)) << err;
  return t;
}

// Vocabulary of the 256 alphabet characters with id = byte value, so that
// decoding a list of ids decodes those bytes.
std::string byte_vocab_file() {
  json vocab = json::object();
  // Each key is the UTF-8 text of a byte's alphabet character and its id is the byte itself; for
  // example, byte 0x20 maps to code point 0x120 and gets id 32.
  for (int b = 0; b < 256; ++b) vocab[utf8_text(byte_to_unicode[b])] = b;
  return json{{"model", {{"vocab", vocab}}}}.dump();
}

std::vector<std::int32_t> byte_ids(std::string_view bytes) {
  std::vector<std::int32_t> ids;
  // Reading through unsigned char makes bytes 0x80 to 0xFF become ids 128 to 255 rather than
  // negative ids.
  for (unsigned char c : bytes) ids.push_back(c);
  return ids;
}

// The merges include entries that must be skipped ("nope" has no space, "zz" is not in the
// vocabulary) and "a b" listed twice. "OVR" reuses vocabulary id 3, and id 20 leaves ids 10 to 19
// empty.
const char kSmall[] = R"({
  "model": {"vocab": {"a": 0, "b": 1, "ab": 2, "c": 3, "abc": 4, "\u0120h": 5, "\u010a": 6, "x": 9},
            "merges": ["a b", "nope", "a zz", "ab c", "a b"]},
  "added_tokens": [
    {"content": "<s>", "id": 7, "special": true},
    {"content": "<tool_call>", "id": 8},
    {"content": "OVR", "id": 3, "special": false},
    {"content": "<long token>", "id": 20, "special": true}
  ]
})";

TEST(TokenizerModel, ByteAlphabet) {
  // Printable bytes such as 0x21 and 0xFF keep their own code point; the others are moved up to
  // 0x100 and beyond, in byte order.
  EXPECT_EQ(byte_to_unicode[0x00], 0x100u);
  EXPECT_EQ(byte_to_unicode[0x20], 0x120u);
  EXPECT_EQ(byte_to_unicode[0x21], 0x21u);
  EXPECT_EQ(byte_to_unicode[0x7F], 0x121u);
  EXPECT_EQ(byte_to_unicode[0xA0], 0x142u);
  EXPECT_EQ(byte_to_unicode[0xAD], 0x143u);
  EXPECT_EQ(byte_to_unicode[0xFF], 0xFFu);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(unicode_to_byte(byte_to_unicode[b]), b);
  // 0x144 lies past the alphabet, and 0x7F is a byte that was moved, so neither is an alphabet
  // character.
  EXPECT_EQ(unicode_to_byte(0x144), -1);
  EXPECT_EQ(unicode_to_byte(0x7F), -1);
}

TEST(TokenizerModel, LoadsTablesFromFile) {
  Tokenizer t = load_ok("small", kSmall);
  // vocab_size is the highest id plus one (20 + 1 = 21, from "<long token>"), while the vocabulary
  // map holds only its 8 entries.
  EXPECT_EQ(t.vocab_size(), 21);
  EXPECT_EQ(tables_of(t).vocab.size(), 8u);
  // Ranks are positions in the list: skipped entries leave gaps, and a pair
  // listed twice keeps the later rank.
  auto key = [](std::uint64_t l, std::uint64_t r) { return l << 32 | r; };
  MergeTable want;
  // Each value packs the rank in the high 32 bits and the result id in the low bits. "a b" appears
  // at positions 0 and 4, so it keeps rank 4 and gives "ab" (id 2); "ab c" at position 3 gives
  // "abc" (id 4).
  want.set(key(0, 1), std::uint64_t{4} << 32 | 2);
  want.set(key(2, 3), std::uint64_t{3} << 32 | 4);
  EXPECT_EQ(tables_of(t).merges, want);
  // Added tokens: longest first; content replaces the vocabulary text at its id.
  ASSERT_EQ(tables_of(t).added_tokens.size(), 4u);
  // "<long token>" has 12 characters and "<tool_call>" has 11, so it sorts first.
  EXPECT_EQ(tables_of(t).added_tokens[0].content, "<long token>");
  EXPECT_EQ(tables_of(t).added_tokens[1].content, "<tool_call>");
  // Id 3 was "c" in the vocabulary; the added token's content replaces it in id_to_token.
  EXPECT_EQ(tables_of(t).id_to_token[3], "OVR");
  EXPECT_EQ(t.added_token_id("<tool_call>"), 8);
  EXPECT_EQ(t.added_token_id("ab"), -1);  // only in the vocabulary
  // Lookup is exact, so a difference in case finds nothing.
  EXPECT_EQ(t.added_token_id("<S>"), -1);
  EXPECT_TRUE(t.is_special(7));
  // Leaving out "special" counts as not special.
  EXPECT_FALSE(t.is_special(8));
  EXPECT_FALSE(t.is_special(0));
}

TEST(TokenizerModel, ArrayMergesEqualTextMerges) {
  // The text merge "a b c" splits at its first space, giving "a" and "b c" (ids 0 and 3) with rank
  // 1. "ab" has no space and is skipped. In the array form, elements after the second are ignored
  // and pairs with unknown tokens are dropped.
  Tokenizer text = load_ok("merge_text", R"({"model":{"vocab":{"a":0,"b":1,"ab":2,"b c":3,"ab c":4},
      "merges":["a b","a b c","ab"]}})");
  Tokenizer arrays = load_ok("merge_arrays", R"({"model":{"vocab":{"a":0,"b":1,"ab":2,"b c":3,"ab c":4},
      "merges":[["a","b"],["a","b c","ignored"],["x","y"]]}})");
  EXPECT_EQ(tables_of(text).merges.size(), 2u);
  std::uint64_t value = 0;
  EXPECT_TRUE(tables_of(text).merges.find(std::uint64_t{0} << 32 | 3, &value));
  EXPECT_EQ(value, std::uint64_t{1} << 32 | 4);
  EXPECT_EQ(tables_of(text).merges, tables_of(arrays).merges);
}

// Added without a reserve: the table grows many times over and still finds
// every pair; a pair set again keeps one entry with the later value.
TEST(TokenizerModel, MergeTableGrowsAndReplaces) {
  MergeTable t;
  auto key = [](std::uint64_t i) { return i << 32 | i % 3; };
  // No reserve is made, so the table has to grow repeatedly while 5000 keys are added; the low
  // half of each key cycles through 0, 1, 2.
  for (std::uint64_t i = 0; i < 5000; ++i) t.set(key(i), i);
  // Setting an existing key replaces its value, which is why the size stays at 5000.
  t.set(key(7), 70);
  EXPECT_EQ(t.size(), 5000u);
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    ASSERT_TRUE(t.find(key(i), &v)) << i;
    EXPECT_EQ(v, i == 7 ? 70u : i);
  }
  EXPECT_FALSE(t.find(key(5000), &v));
  // A default-constructed empty table answers false.
  EXPECT_FALSE(MergeTable().find(0, &v));
}

TEST(TokenizerModel, EmptyObjectLoadsEmptyTables) {
  Tokenizer t = load_ok("empty", "{}");
  EXPECT_EQ(t.vocab_size(), 0);
  EXPECT_TRUE(tables_of(t).vocab.empty() && tables_of(t).merges.empty() && tables_of(t).added_tokens.empty());
  EXPECT_EQ(t.added_token_id(""), -1);
  // With no vocabulary, every id is out of range and decodes to nothing.
  EXPECT_EQ(t.decode({0, 1}, false), "");
}

TEST(TokenizerModel, LoadFailures) {
  struct Case {
    const char* content;
    const char* prefix;
    const char* mentions;
  };
  // Syntax errors get the "json parse: " prefix, and wrong shapes or types get "tokenizer.json
  // content: ". The rejected ids -1, 16777216, 2147483647 and -5 must appear in the message.
  const Case cases[] = {
      {"", "json parse: ", ""},
      {"{\"model\":", "json parse: ", ""},
      {"{} {}", "json parse: ", ""},
      {"[]", "tokenizer.json content: ", ""},
      {R"({"model":"x"})", "tokenizer.json content: ", ""},
      {R"({"model":{"vocab":[]}})", "tokenizer.json content: ", ""},
      {R"({"model":{"vocab":{"a":"1"}}})", "tokenizer.json content: ", ""},
      {R"({"model":{"vocab":{"a":-1}}})", "tokenizer.json content: ", "-1"},
      {R"({"model":{"vocab":{"a":16777216}}})", "tokenizer.json content: ", "16777216"},
      {R"({"model":{"vocab":{"a":2147483647}}})", "tokenizer.json content: ", "2147483647"},
      {R"({"model":{"vocab":{"a":99999999999999999999}}})", "tokenizer.json content: ", ""},
      {R"({"model":{"merges":"a b"}})", "tokenizer.json content: ", ""},
      {R"({"model":{"merges":[1]}})", "tokenizer.json content: ", ""},
      {R"({"model":{"merges":[["a"]]}})", "tokenizer.json content: ", ""},
      {R"({"model":{"merges":[["a",2]]}})", "tokenizer.json content: ", ""},
      {R"({"added_tokens":{}})", "tokenizer.json content: ", ""},
      {R"({"added_tokens":["x"]})", "tokenizer.json content: ", ""},
      {R"({"added_tokens":[{"content":1,"id":0}]})", "tokenizer.json content: ", ""},
      {R"({"added_tokens":[{"id":0}]})", "tokenizer.json content: ", ""},
      {R"({"added_tokens":[{"content":"a"}]})", "tokenizer.json content: ", ""},
      {R"({"added_tokens":[{"content":"a","id":-5}]})", "tokenizer.json content: ", "-5"},
      {R"({"added_tokens":[{"content":"a","id":1,"special":"yes"}]})", "tokenizer.json content: ", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    Tokenizer t;
    std::string err;
    EXPECT_FALSE(t.load(write_tokenizer("fail" + std::to_string(n++), c.content), &err)) << c.content;
    EXPECT_TRUE(err.starts_with(c.prefix)) << c.content << " -> " << err;
    // An empty `mentions` always passes, because find("") returns 0.
    EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
    // Every error message must fit on one line.
    EXPECT_EQ(err.find('\n'), std::string::npos);
  }
  Tokenizer t;
  std::string err;
  // This directory is never created, so opening the file fails.
  const std::string missing = (fs::current_path() / "tokenizer_model" / "no_such_dir").generic_string();
  EXPECT_FALSE(t.load(missing, &err));
  EXPECT_EQ(err, "cannot open " + missing + "/tokenizer.json");
  // The error pointer may be left out.
  EXPECT_FALSE(t.load(missing));  // no error text asked for
}

TEST(TokenizerModel, ReloadReplacesOrKeepsTables) {
  const std::string small = write_tokenizer("reload_small", kSmall);
  const std::string other = write_tokenizer("reload_other", R"({"model":{"vocab":{"z":0}}})");
  const std::string bad_json = write_tokenizer("reload_bad_json", "{");
  const std::string bad_content = write_tokenizer("reload_bad_content", R"({"model":{"vocab":{"a":0,"b":[]}}})");
  const Tokenizer reference = load_ok("reload_ref", kSmall);

  // A failed open or parse leaves a good load's tables untouched.
  Tokenizer t;
  ASSERT_TRUE(t.load(small));
  // A missing file and a syntax error both fail before the tables change, so the earlier good load
  // stays whole.
  EXPECT_FALSE(t.load(small + "/missing"));
  EXPECT_FALSE(t.load(bad_json));
  EXPECT_EQ(tables_of(t).vocab, tables_of(reference).vocab);
  EXPECT_EQ(tables_of(t).merges, tables_of(reference).merges);
  EXPECT_EQ(tables_of(t).id_to_token, tables_of(reference).id_to_token);
  EXPECT_EQ(tables_of(t).added_ids, tables_of(reference).added_ids);

  // Each load starts from empty tables.
  ASSERT_TRUE(t.load(other));
  EXPECT_EQ(t.vocab_size(), 1);
  const TokenizerTables& second = tables_of(t);
  EXPECT_TRUE(second.merges.empty() && second.added_tokens.empty() && second.added_special.empty() &&
              second.added_ids.empty());

  // A content failure followed by a good load gives exactly the second file.
  Tokenizer u;
  // After a content error on a fresh tokenizer, a good load must leave no trace of the half-read
  // file.
  EXPECT_FALSE(u.load(bad_content));
  ASSERT_TRUE(u.load(small));
  EXPECT_EQ(tables_of(u).vocab, tables_of(reference).vocab);
  EXPECT_EQ(tables_of(u).merges, tables_of(reference).merges);
  EXPECT_EQ(tables_of(u).id_to_token, tables_of(reference).id_to_token);
  EXPECT_EQ(tables_of(u).added_special, tables_of(reference).added_special);
  EXPECT_EQ(tables_of(u).added_ids, tables_of(reference).added_ids);
  EXPECT_EQ(tables_of(u).added_tokens.size(), tables_of(reference).added_tokens.size());
}

// The file is read as it is parsed: member order, repeated keys and look-alike
// keys in other members must give what the whole document means (its
// re-serialised form: keys sorted, a repeated key's later value).
TEST(TokenizerModel, ReadsAsTheWholeDocumentMeans) {
  // The first four documents load. They cover merges before vocab, repeated top-level keys,
  // repeated keys inside vocab and merges, and look-alike "model", "vocab" and "merges" keys
  // nested elsewhere. The rest fail, and they must fail with the same message as the sorted form.
  const char* docs[] = {
      R"({"model":{"merges":["a b",["ab","c","extra",{"x":1}]],"vocab":{"a":0,"b":1,"ab":2,"c":3,"abc":4}},
          "added_tokens":[{"content":"<s>","id":9,"special":true}]})",
      R"({"added_tokens":[{"content":"<s>","id":1}],"model":{"vocab":{"q":7}},
          "model":{"vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]},"added_tokens":[{"content":"<t>","id":5}]})",
      R"({"model":{"vocab":{"a":"x","b":1,"a":0,"ab":9,"ab":2},"merges":["b a"],"merges":["a b","nope"]}})",
      R"({"pre":{"model":{"vocab":{"z":99}},"merges":[1]},"model":{"dropout":null,"ignore":[{"vocab":[]}],
          "vocab":{"a":0,"b":1,"ab":2},"merges":[["a","b"]]}})",
      R"({"model":{"vocab":{"b":-2,"a":-1}}})",
      R"({"model":{"merges":[["a"]],"vocab":{"a":0}},"added_tokens":["x"]})",
      R"({"model":{"merges":[[],["a",1]]}})",
      R"({"model":{"merges":[["a",[1]],[2,"b"]]}})",
      R"({"model":{"vocab":{"a":[1,{"b":2}]}}})",
      R"({"model":{"vocab":{"a":1.5e300}}})",
  };
  int n = 0;
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Tokenizer got, want;
    std::string got_err, want_err;
    const bool got_ok = got.load(write_tokenizer("whole" + std::to_string(n), doc), &got_err);
    const bool want_ok =
        want.load(write_tokenizer("whole_sorted" + std::to_string(n++), json::parse(doc).dump()), &want_err);
    ASSERT_EQ(got_ok, want_ok);
    // The error text must match too, so which problem gets reported cannot depend on member order.
    EXPECT_EQ(got_err, want_err);
    EXPECT_EQ(tables_of(got).vocab, tables_of(want).vocab);
    EXPECT_EQ(tables_of(got).merges, tables_of(want).merges);
    EXPECT_EQ(tables_of(got).id_to_token, tables_of(want).id_to_token);
    EXPECT_EQ(tables_of(got).added_ids, tables_of(want).added_ids);
    EXPECT_EQ(tables_of(got).added_special, tables_of(want).added_special);
  }
}

TEST(TokenizerModel, DuplicateAddedContentAnswersLaterId) {
  // Both entries share "<x>"; the later id 2 wins the lookup. The empty content at id 0 gives
  // vocab_size 3 (highest id 2 + 1).
  Tokenizer t = load_ok("dup_added", R"({"added_tokens":[{"content":"<x>","id":1,"special":true},
      {"content":"<x>","id":2},{"content":"","id":0}]})");
  EXPECT_EQ(t.added_token_id("<x>"), 2);
  EXPECT_EQ(t.vocab_size(), 3);
  // Without skipping, the special id 1 is kept, so "<x>" appears twice.
  EXPECT_EQ(t.decode_bytes({0, 1, 2}, false), "<x><x>");  // empty content decodes to nothing
}

TEST(TokenizerModel, DecodeBytes) {
  Tokenizer t = load_ok("decode_small", kSmall);
  struct Case {
    std::vector<std::int32_t> ids;
    bool skip_special;
    const char* bytes;
  };
  // Ids -1, 21, 1000 and 2147483647 fall outside [0, 21) and are dropped silently; ids 10, 11 and
  // 19 are inside the range but have no token.
  const Case cases[] = {
      {{0, 1, 2}, false, "abab"},
      {{5, 6}, false, " h\n"},  // alphabet characters back to bytes
      {{3}, false, "OVR"},      // added token at a vocabulary id: verbatim
      {{3}, true, "OVR"},       // not special
      {{7, 0, 7}, false, "<s>a<s>"},
      {{7, 0, 20}, true, "a"},  // special tokens dropped
      {{8}, true, "<tool_call>"},
      {{-1, 21, 1000, 2147483647, 0}, false, "a"},  // outside [0, vocab_size)
      {{10, 11, 19}, false, ""},                    // gaps hold no text
  };
  for (const auto& c : cases) EXPECT_EQ(t.decode_bytes(c.ids, c.skip_special), c.bytes);
}

TEST(TokenizerModel, DecodeReplacesInvalidUtf8) {
  Tokenizer t = load_ok("decode_bytes", byte_vocab_file());
  ASSERT_EQ(t.vocab_size(), 256);
  struct Case {
    std::string_view in, out;
  };
  // Each invalid part becomes one EF BF BD (the UTF-8 replacement character), as the expected
  // outputs show. A truncated sequence gives one before the following "A", while each byte of the
  // overlong and out-of-range sequences gets its own.
  const Case listed[] = {
      {"\xE2\x82\x41",
       "\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : listed) EXPECT_EQ(t.decode(byte_ids(c.in), false), c.out);
  // Random byte strings against CPython's bytes.decode("utf-8", "replace").
  const Case python[] = {
#include "tokenizer_model_decode_table.inc"
  };
  // decode_bytes must return the raw bytes unchanged, while decode replaces invalid UTF-8 the same
  // way the reference table does.
  for (const auto& c : python) {
    EXPECT_EQ(t.decode_bytes(byte_ids(c.in), false), c.in);
    EXPECT_EQ(t.decode(byte_ids(c.in), false), c.out);
  }
}

TEST(TokenizerModel, RealFile) {
  // The macro binds `real` to a loaded real tokenizer.
  REQUIRE_REAL_TOKENIZER(real);
  const Tokenizer& t = *real;
  // 151643 vocabulary entries plus 26 added tokens give 151669 ids.
  EXPECT_EQ(t.vocab_size(), 151669);
  EXPECT_EQ(tables_of(t).vocab.size(), 151643u);
  EXPECT_EQ(tables_of(t).added_tokens.size(), 26u);
  EXPECT_EQ(t.added_token_id("<tool_call>"), 151657);
  EXPECT_EQ(t.added_token_id("</think>"), 151668);
  EXPECT_EQ(t.added_token_id("hello"), -1);
  EXPECT_TRUE(t.is_special(151655));
  EXPECT_FALSE(t.is_special(151657));
  EXPECT_EQ(tables_of(t).id_to_token[23811], "\xC4\xA0hello");
  // id_to_token keeps the alphabet text, whose leading C4 A0 is code point 0x120; decode maps that
  // back to byte 0x20, a space.
  EXPECT_EQ(t.decode({23811}, false), " hello");
  EXPECT_FALSE(tables_of(t).merges.empty());
}

}  // namespace
