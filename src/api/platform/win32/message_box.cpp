/*
 * Shows a modal Win32 message box with UTF-8 text and caption, forced topmost and to the
 * foreground, and returns the pressed button's code.
 */
#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

namespace platform {
namespace detail {

int show_message_box_native(const std::string& text, unsigned flags, const std::string& caption) {
  return MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(), flags | MB_TOPMOST | MB_SETFOREGROUND);
}

}  // namespace detail
}  // namespace platform
