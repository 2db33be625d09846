#pragma once
// UTF-8 encoding and decoding: the one home of the byte rules.
//
// All but `valid` and `append_repaired` (utf8.cpp) are inline: they sit on the
// tokenizer, JSON and text-stream hot paths, and the platform layer (below
// text/) uses them without linking tavrin_text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

constexpr std::uint32_t kReplacement = 0xFFFD;

// One decoding step: the code point and the bytes it took.
struct Step {
  std::uint32_t cp;
  std::uint32_t len;
  bool valid;
};

// Strict step at s[pos] (pos < s.size()): a well-formed sequence (no overlong
// form, surrogate or value past U+10FFFF) gives its code point. Otherwise
// U+FFFD, not valid, over the maximal subpart: the longest prefix of a
// well-formed sequence, at least the one byte at pos.
inline Step decode(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const std::uint32_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::uint32_t need;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 < 0xC2) {
    return {kReplacement, 1, false};
  } else if (b0 < 0xE0) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return {kReplacement, 1, false};
    return {((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2, true};
  } else if (b0 < 0xF0) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 < 0xF5) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  if (avail < 2 || p[1] < lo || p[1] > hi) return {kReplacement, 1, false};
  std::uint32_t cp = ((b0 & (0x7Fu >> need)) << 6) | (p[1] & 0x3Fu);
  for (std::uint32_t k = 2; k < need; ++k) {
    if (k >= avail || (p[k] & 0xC0) != 0x80) return {kReplacement, k, false};
    cp = (cp << 6) | (p[k] & 0x3Fu);
  }
  return {cp, need, true};
}

// Strict step that replaces an ill-formed sequence byte by byte: U+FFFD, not
// valid, for the one byte at pos.
inline Step decode_bytewise(std::string_view s, std::size_t pos) {
  const Step d = decode(s, pos);
  return d.valid ? d : Step{kReplacement, 1, false};
}

// Lenient step: a lead byte C2..F4 with enough bytes after it takes them
// whatever their values (valid, the code point from the bits); any other
// byte is a code point of its own value (not valid when it is 0x80 or more).
inline Step decode_lenient(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const std::uint32_t b0 = p[0];
  auto cont = [&](std::size_t k) { return static_cast<std::uint32_t>(p[k] & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF && avail >= 2) return {((b0 & 0x1F) << 6) | cont(1), 2, true};
  if (b0 >= 0xE0 && b0 <= 0xEF && avail >= 3) return {((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3, true};
  if (b0 >= 0xF0 && b0 <= 0xF4 && avail >= 4)
    return {((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4, true};
  return {b0, 1, b0 < 0x80};
}

// A byte that continues a sequence (10xxxxxx): never where a character starts.
inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of a code point written as UTF-8.
inline std::size_t encoded_size(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes a code point as UTF-8 (1 to 4 bytes) at o; returns the end.
inline char* put(char* o, std::uint32_t cp) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// Appends a code point as UTF-8.
inline void append(std::string* out, std::uint32_t cp) {
  char bytes[4];
  out->append(bytes, static_cast<std::size_t>(put(bytes, cp) - bytes));
}

// True when the whole text is well-formed UTF-8.
bool valid(std::string_view text);

// Appends `text` with each ill-formed sequence replaced by one U+FFFD per
// maximal subpart (Python's "replace" error handler).
void append_repaired(std::string* out, std::string_view text);

// Length of the sequence that ends the text well-formed so far but cut short
// (a character whose last bytes have not come yet): 0 to 3.
inline std::size_t cut_short_tail(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0 || static_cast<unsigned char>(text[n - 1]) < 0x80) return 0;
  std::size_t p = n;
  while (p > 0 && n - p < 3 && is_continuation(text[p - 1])) --p;
  if (p == 0) return 0;
  --p;  // the lead byte, if the tail has one
  const auto lead = static_cast<unsigned char>(text[p]);
  if (lead < 0xC2 || lead > 0xF4) return 0;
  const Step d = decode(text, p);
  return !d.valid && p + d.len == n ? n - p : 0;
}

}  // namespace utf8
