#pragma once
// UTF-8 encoding and decoding: the one home of the byte rules.
#include <cstddef>
#include <cstdint>
#include <string>

namespace utf8 {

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

}  // namespace utf8
