// Byte-level BPE tokenizer read from a model's tokenizer.json.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tokenizer/merge_table.h"

// Ids above this are refused when loading, before any table is sized by them.
inline constexpr std::int32_t kMaxTokenId = 16777215;

// Byte alphabet: each byte value to one code point. Bytes 0x21-0x7E, 0xA1-0xAC
// and 0xAE-0xFF map to themselves; the other 68, in order, to U+0100..U+0143.
inline constexpr std::array<std::uint32_t, 256> byte_to_unicode = [] {
  std::array<std::uint32_t, 256> t{};
  std::uint32_t next = 0x100;
  for (std::uint32_t b = 0; b < 256; ++b) {
    bool self = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    t[b] = self ? b : next++;
  }
  return t;
}();

namespace tokenizer_detail {
inline constexpr std::array<std::int16_t, 0x144> kUnicodeToByte = [] {
  std::array<std::int16_t, 0x144> t{};
  for (auto& v : t) v = -1;
  for (std::uint32_t b = 0; b < 256; ++b) t[byte_to_unicode[b]] = static_cast<std::int16_t>(b);
  return t;
}();
}  // namespace tokenizer_detail

// Inverse of byte_to_unicode: the byte of an alphabet code point, or -1.
inline constexpr int unicode_to_byte(std::uint32_t cp) {
  return cp < tokenizer_detail::kUnicodeToByte.size() ? tokenizer_detail::kUnicodeToByte[cp] : -1;
}

struct AddedToken {
  std::string content;
  std::int32_t id = 0;
  bool special = false;
};

// One token of an encoded text and the input bytes [begin, end) it came from.
// Texts are below 4 GiB (request bodies are far smaller).
struct TokenSpan {
  std::int32_t id = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// The tables of a tokenizer.json.
struct TokenizerTables {
  std::unordered_map<std::string, std::int32_t> vocab;
  std::vector<std::string> id_to_token;
  MergeTable merges;
  std::vector<AddedToken> added_tokens;  // longest content first
  std::unordered_map<std::int32_t, bool> added_special;
  std::unordered_map<std::string, std::int32_t> added_ids;
};

class Tokenizer {
 public:
  // Reads `dir` + "/tokenizer.json". On failure returns false and sets `error`
  // to "cannot open <path>", "json parse: ..." (tables untouched in both
  // cases) or "tokenizer.json content: ..." (tables left empty).
  bool load(const std::string& dir, std::string* error = nullptr);

  // Id of the added token whose content is exactly `content`, else -1.
  std::int32_t added_token_id(std::string_view content) const;
  // Special flag of an added token; false for any other id.
  bool is_special(std::int32_t id) const;
  // Whether `id` is an added token, special or not.
  bool is_added(std::int32_t id) const { return tables_.added_special.count(id) != 0; }
  // Largest id + 1 (gaps and added tokens included).
  std::int32_t vocab_size() const { return static_cast<std::int32_t>(tables_.id_to_token.size()); }

  // Raw bytes of the ids; may hold incomplete UTF-8. Ids outside
  // [0, vocab_size) give nothing, special tokens nothing when skip_special.
  std::string decode_bytes(const std::vector<std::int32_t>& ids, bool skip_special) const;
  // decode_bytes made valid UTF-8 (maximal-subpart U+FFFD substitution).
  std::string decode(const std::vector<std::int32_t>& ids, bool skip_special) const;

  // Text to tokens with their byte ranges in `text`; added tokens whose id is
  // in `no_special` are not matched. Safe to call from many threads at once.
  // Throws std::length_error for a text of 4 GiB or more.
  std::vector<TokenSpan> encode_with_offsets(std::string_view text,
                                             const std::unordered_set<std::int32_t>* no_special = nullptr) const;
  std::vector<std::int32_t> encode(std::string_view text,
                                   const std::unordered_set<std::int32_t>* no_special = nullptr) const;

 private:
  friend struct TokenizerInternal;

  TokenizerTables tables_;
};

// Makes the buffers that encode calls keep between them ready for a text of
// about 1 MB, their pages written, so that the first call of a process finds
// them in memory. Called once after the tokenizer load.
void reserve_encode_buffers();

inline constexpr char kDefaultTokenizerDir[] = "models/tokenizer";

// The process-wide tokenizer state, written at start-up and read-only
// afterwards; never destroyed (detached threads may read it at exit).
extern Tokenizer& tokenizer;
// True once `tokenizer` holds a loaded tokenizer.
extern bool tokenizer_loaded;
// Where start-up looks for tokenizer.json (named in the 503 while none is loaded).
extern std::string& tokenizer_dir;
