// Texts for checking the encoder against the reference encoder: prose, code,
// CJK, emoji, white space, contractions, digits, chat text with added tokens,
// decomposed input and seeded random mixes. Only characters assigned by
// Unicode 9.0 (the reference normaliser's tables).
#pragma once

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/utf8_text.h"
#include "tokenizer/tokenizer_encode_stages.h"

namespace encode_corpus {

// Returns "" for a missing file. A longer text is cut at `limit`, then trailing continuation bytes
// are dropped, then one lead byte of 0xC0 or above. Cutting E4 BD A0 after BD drops both bytes,
// and a character that ends exactly at the limit is dropped as well; an ASCII last byte stays.
inline std::string read_file(const std::string& path, std::size_t limit = std::string::npos) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream os;
  os << in.rdbuf();
  std::string s = os.str();
  if (s.size() > limit) {
    s.resize(limit);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  }
  return s;
}

// A random text from pools of characters that stress every stage.
inline std::string random_mix(std::mt19937& rng, std::size_t chars) {
  // Inclusive code point ranges, each picked with equal chance; the space range is listed twice,
  // so it comes up twice as often as any other range.
  static const std::vector<std::pair<std::uint32_t, std::uint32_t>> pools = {
      {'a', 'z'},       {'A', 'Z'},       {'0', '9'},       {'!', '/'},       {':', '@'},         {' ', ' '},
      {' ', ' '},       {'\n', '\n'},     {'\r', '\r'},     {'\t', '\t'},     {'\'', '\''},       {0xC0, 0xFF},
      {0x300, 0x36F},   {0x391, 0x3C9},   {0x410, 0x44F},   {0x4E00, 0x9FA5}, {0x3041, 0x3096},   {0x3099, 0x309A},
      {0xAC00, 0xD7A3}, {0x1100, 0x1112}, {0x1161, 0x1175}, {0x11A8, 0x11C2}, {0x1F600, 0x1F64F}, {0xA0, 0xA0},
      {0x3000, 0x3002}, {0x2028, 0x2029}, {0x17F, 0x17F},   {0x660, 0x669},   {0xFF10, 0xFF5A},   {0x1E00, 0x1EFF},
      {0x0915, 0x094D}, {0x2160, 0x2188}, {0x2000, 0x200A}, {0x85, 0x85},     {0x316, 0x316},
  };
  static const char* const tokens[] = {"<|im_start|>", "<|im_end|>", "<think>", "</think>", "<tool_call>"};
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) {
    // About one step in 97 writes an added token instead of a character, so `chars` counts steps,
    // not characters or bytes.
    if (rng() % 97 == 0) {
      s += tokens[rng() % 5];
      continue;
    }
    const auto& p = pools[rng() % pools.size()];
    // The code point is uniform over the range with both ends included, p.second - p.first + 1
    // values.
    utf8::append(&s, p.first + std::uint32_t(rng() % (p.second - p.first + 1)));
  }
  return s;
}

inline std::vector<std::string> texts(const std::string& source_dir) {
  std::vector<std::string> t = {
      "",
      "Hello world! This is a test of the tokenizer.",
      "don't I'LL She'S we've they'RE I'd'm ''' 'Ve 'll'LL ' s",
      "1234567890 3.14159 1,000,000 2024-12-14 " + utf8_text({0x661, 0x662, 0x663}) + " " + utf8_text({0xFF15, 0xFF16}),
      "\t\t  x\r\n\r\n   \n\t  y  \n\n\n    z   ",
      "   leading and trailing   ",
      "\n\n\n\n",
      "a\u00a0\u00a0b\u3000c\u2028d\u2029e\u0085f",
      "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nHi there!<|im_end|>\n"
      "<|im_start|>assistant\n<think>\n\n</think>\n\nHello! How can I help?<|im_end|>",
      "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>",
      "x<|im_end|><|im_end|>y<|endoftext|>",
      "<|image_pad|><|vision_start|><|video_pad|>",
      "<|im_start|<|im_start|>>",
      utf8_text({'e', 0x301}) + " Cafe" + utf8_text({0x301}) + " na" + utf8_text({0x131, 0x308}) + "ve",
      utf8_text({0x1100, 0x1161, 0x11A8}) + " " + utf8_text({0x1112, 0x1161, 0x11AB, 0x1100, 0x1173, 0x11AF}),
      utf8_text({'a', 0x301, 0x323}) + " " + utf8_text({'A', 0x30A}) + utf8_text({0x212B}) + utf8_text({0x2126}),
      utf8_text({0x1EC7, 0x1EA1, 0x1EAD}) + " Ti" + utf8_text({0x1EBF}) + "ng Vi" + utf8_text({0x1EC7}) + "t",
      "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82 "
      "\xE4\xBB\x8A\xE5\xA4\xA9\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD\xEF\xBC\x81",
      "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x81\xE4\xB8\x96\xE7\x95\x8C "
      "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94",
      utf8_text({0x1F600, ' ', 0x1F44D, 0x1F3FD, ' ', 0x2764, 0xFE0F, ' ', 0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467,
                 ' ', 0x1F1FA, 0x1F1F8, 0x1F389, 0x1F389}),
      "int main(int argc, char** argv) {\n    return argc > 1 ? 0 : 1;  // done\n}\n",
      "    if (x) {\n\t\treturn y;\n    }\r\n\r\n",
      "!!!???...---___***+++===\n\n",
      std::string(300, 'a') + std::string(200, ' ') + std::string(100, '\n') + std::string(64, '9'),
      "MixedCASE camelCase snake_case kebab-case SCREAMING_CASE",
      "https://example.com/path?query=value&other=1#frag mail@example.org",
  };
  // Runs of six and more ideographs and kana, some of them repeated (such
  // runs are merged without the memo).
  std::string ideographs, kana;
  // Nine ideographs U+65E0..U+65E8 and eight kana U+30D1..U+30D8, both runs longer than six.
  for (std::uint32_t cp = 0x65E0; cp < 0x65E9; ++cp) ideographs += utf8_text({cp});
  for (std::uint32_t cp = 0x30D1; cp < 0x30D9; ++cp) kana += utf8_text({cp});
  // The runs are repeated back to back and split by punctuation, and the text ends with a
  // five-ideograph prefix of the nine-character run.
  t.push_back(ideographs + utf8_text({0xFF0C}) + ideographs + ideographs + " " + kana + utf8_text({0x3002}) + kana +
              " x" + ideographs + utf8_text({0x65E0, 0x65E1, 0x65E2, 0x65E3, 0x65E4}));
  // A file text is added only when the file exists, so the corpus size differs between machines;
  // each limit keeps the text short.
  const std::string prose = read_file("/usr/share/common-licenses/GPL-3", 40000);
  if (!prose.empty()) t.push_back(prose);
  const std::string apache = read_file("/usr/share/common-licenses/Apache-2.0", 12000);
  if (!apache.empty()) t.push_back(apache);
  const std::string code = read_file(source_dir + "/src/api/tokenizer/tokenizer_encode_stages.cpp", 30000);
  if (!code.empty()) t.push_back(code);
  const std::string tests = read_file(source_dir + "/tests/tokenizer/tokenizer_encode_stages_test.cpp", 20000);
  if (!tests.empty()) t.push_back(tests);
  const std::string cjk = read_file("/usr/share/games/fortunes/tang300.u8", 20000);
  if (!cjk.empty()) t.push_back(cjk);
  // A fixed seed keeps the 300 random texts the same on every run.
  std::mt19937 rng(20261214);
  // Each random text has between 1 and 200 steps.
  for (int i = 0; i < 300; ++i) t.push_back(random_mix(rng, 1 + rng() % 200));
  // All of the above in one text: calls on long texts keep merge answers in
  // a cache that short ones do not use.
  std::string all;
  // Every text, each followed by a newline, is joined into one long text that goes last.
  for (const std::string& x : t) all += x + "\n";
  t.push_back(all);
  return t;
}

}  // namespace encode_corpus
