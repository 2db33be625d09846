#pragma once
// Message boxes of the start-up code and the tray.
#include <functional>
#include <string>

namespace platform {

inline constexpr unsigned kMbIconError = 0x10;    // MB_ICONERROR
inline constexpr unsigned kMbIconWarning = 0x30;  // MB_ICONWARNING

// Shows `text` (UTF-8) with the caption "Tavrin", topmost and in front, and
// returns what the box returns. Without a desktop (not Windows) the text goes
// to stderr and the result is 1.
int show_message_box(const std::string& text, unsigned flags);

// Tests: when set, receives every box in place of showing it.
using MessageBoxHook = std::function<int(const std::string& text, unsigned flags)>;
void set_message_box_hook(MessageBoxHook hook);

}  // namespace platform
