#pragma once
// Message boxes of the start-up code and the tray.
#include <functional>
#include <string>

namespace platform {

inline constexpr unsigned kMbIconError = 0x10;     // MB_ICONERROR
inline constexpr unsigned kMbIconWarning = 0x30;   // MB_ICONWARNING
inline constexpr unsigned kMbYesNo = 0x4;          // MB_YESNO
inline constexpr unsigned kMbIconQuestion = 0x20;  // MB_ICONQUESTION
inline constexpr unsigned kMbDefButton2 = 0x100;   // MB_DEFBUTTON2
inline constexpr int kIdYes = 6;                   // IDYES

// Shows `text` (UTF-8) with `caption`, topmost and in front, and returns
// what the box returns. Without a desktop (not Windows) the text goes to
// stderr and the result is 1.
int show_message_box(const std::string& text, unsigned flags, const std::string& caption = "Tavrin");

// Tests: when set, receives every box in place of showing it.
using MessageBoxHook = std::function<int(const std::string& text, unsigned flags)>;
void set_message_box_hook(MessageBoxHook hook);

}  // namespace platform
