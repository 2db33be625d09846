/*
 * Picks the image of the compiled-in .ico that fits a requested tray size, reading the directory
 * entry at that size's position in the fixed list.
 */
#include "app/tray/icon.h"

namespace {

constexpr int kPixels[8] = {16, 20, 24, 32, 40, 48, 64, 96};

uint32_t read_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

int tray_icon_pixels(int requested) {
  for (int px : kPixels) {
    if (requested <= px) return px;
  }
  return 96;
}

platform::IconImage pick_icon_image(const uint8_t* ico, size_t len, int requested) {
  int px = tray_icon_pixels(requested);
  size_t index = 0;
  while (kPixels[index] != px) ++index;
  // A 6-byte header, then 16-byte entries: 32 px is index 3, so its entry starts at 54, with the
  // image size at +8 and the data offset at +12.
  size_t entry = 6 + 16 * index;
  if (entry + 16 > len) return {};
  uint64_t bytes = read_u32(ico + entry + 8);
  uint64_t offset = read_u32(ico + entry + 12);
  if (offset > len || bytes > len - offset) return {};
  return {ico + offset, static_cast<size_t>(bytes)};
}
