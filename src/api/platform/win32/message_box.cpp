#include <windows.h>

#include <string>

namespace platform {
namespace detail {

int show_message_box_native(const std::string& text, unsigned flags) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return MessageBoxW(nullptr, w.c_str(), L"Tavrin", flags | MB_TOPMOST | MB_SETFOREGROUND);
}

}  // namespace detail
}  // namespace platform
