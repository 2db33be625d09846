#include <windows.h>

#include <string>

namespace platform {
namespace detail {

std::wstring wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return w;
}

int show_message_box_native(const std::string& text, unsigned flags, const std::string& caption) {
  return MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), flags | MB_TOPMOST | MB_SETFOREGROUND);
}

}  // namespace detail
}  // namespace platform
