#pragma once
// UTF-8 texts to and from the wchar_t strings of the Win32 wide calls
// (wchar_t is UTF-16 there), through wide_text.
#include <string>

#include "platform/wide_text.h"

namespace platform {

inline std::wstring to_wide(const std::string& s) {
  const std::u16string w = utf8_to_wide(s);
  return std::wstring(w.begin(), w.end());
}

inline std::string from_wide(const wchar_t* s, size_t n) { return wide_to_utf8(std::u16string(s, s + n)); }
inline std::string from_wide(const std::wstring& s) { return from_wide(s.data(), s.size()); }

}  // namespace platform
