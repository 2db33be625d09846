#pragma once
// UTF-8 and UTF-16 texts (the wide strings of the Windows calls; wchar_t is
// 32-bit elsewhere, so they are std::u16string everywhere).
#include <string>

namespace platform {

// UTF-8 to UTF-16; each invalid byte becomes U+FFFD.
std::u16string utf8_to_wide(const std::string& s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string wide_to_utf8(const std::u16string& s);

}  // namespace platform
