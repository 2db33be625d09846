#pragma once
// The application icon compiled into the program (an .ico file of eight
// 32-bit images, 16 to 96 px) and the choice of its image by size.
#include <cstddef>
#include <cstdint>

#include "platform/tray_shell.h"

inline constexpr size_t kTrayIconSize = 81078;
extern const uint8_t kTrayIcon[kTrayIconSize];

// Pixel size of the image used for a requested size: the smallest of 16, 20,
// 24, 32, 40, 48, 64 that is not below it, else 96.
int tray_icon_pixels(int requested);
// That image's bytes in the icon file `ico` (`len` bytes, entries in size
// order); empty when its entry points past the end.
platform::IconImage pick_icon_image(const uint8_t* ico, size_t len, int requested);
