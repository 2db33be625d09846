/*
 * Converts strings between UTF-8 and UTF-16, building surrogate pairs for code points above 0xFFFF
 * and rejoining them on the way back.
 */
#include "platform/wide_text.h"

#include <cstdint>

#include "text/utf8.h"

namespace platform {

std::u16string utf8_to_wide(const std::string& s) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so the byte count is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utf8::Step d = utf8::decode_bytewise(s, i);
    if (d.cp < 0x10000) {
      out.push_back(static_cast<char16_t>(d.cp));
    } else {
      // U+1F600: v is 0xF600, giving 0xD83D then 0xDE00.
      const uint32_t v = d.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
    i += d.len;
  }
  return out;
}

std::string wide_to_utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = utf8::kReplacement;
    }
    utf8::append(&out, cp);
  }
  return out;
}

}  // namespace platform
