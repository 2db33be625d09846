// The compiled-in icon: its directory and the image chosen by size.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray/icon.h"

namespace {

// Reads a little-endian 32-bit value, as ICO and BMP headers store them.
uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

TEST(TrayIcon, SizeChoiceReadsTheMatchingEntry) {
  struct Case {
    int requested;
    int pixels;
  } cases[] = {{0, 16}, {16, 16}, {17, 20}, {25, 32}, {48, 48}, {64, 64}, {65, 96}, {200, 96}};
  for (const Case& c : cases) {
    EXPECT_EQ(tray_icon_pixels(c.requested), c.pixels) << c.requested;
    platform::IconImage img = pick_icon_image(kTrayIcon, kTrayIconSize, c.requested);
    ASSERT_NE(img.data, nullptr);
    // A BITMAPINFOHEADER of that size, twice as high for the mask.
    EXPECT_EQ(u32(img.data), 40u);
    EXPECT_EQ(u32(img.data + 4), uint32_t(c.pixels));
    EXPECT_EQ(u32(img.data + 8), uint32_t(2 * c.pixels));
    // The 1-bit mask rows are padded to 4 bytes; for 20 pixels, (20 + 31) / 32 * 4 = 4, so the
    // size is 40 + 1600 + 80 = 1720.
    size_t mask_row = (c.pixels + 31) / 32 * 4;
    EXPECT_EQ(img.size, 40 + size_t(c.pixels) * c.pixels * 4 + mask_row * c.pixels);
  }
  EXPECT_EQ(kTrayIcon[4], 8);  // eight images
}

TEST(TrayIcon, EntryPastTheEndGivesNothing) {
  std::vector<uint8_t> ico(kTrayIcon, kTrayIcon + kTrayIconSize);
  // Skips the 6-byte ICO header and three 16-byte entries. In each entry, +8 holds the byte count
  // and +12 the offset.
  const size_t entry32 = 6 + 16 * 3;
  uint32_t offset = u32(&ico[entry32 + 12]);
  struct Case {
    uint32_t bytes;
    uint32_t offset;
    bool found;
  } cases[] = {
      {u32(&ico[entry32 + 8]), offset, true}, {1, uint32_t(kTrayIconSize) + 1, false},
      {0, uint32_t(kTrayIconSize), true},     {uint32_t(kTrayIconSize) - offset + 1, offset, false},
      {0xFFFFFFFFu, offset, false},
  };
  for (const Case& c : cases) {
    std::memcpy(&ico[entry32 + 8], &c.bytes, 4);
    std::memcpy(&ico[entry32 + 12], &c.offset, 4);
    EXPECT_EQ(pick_icon_image(ico.data(), ico.size(), 32).data != nullptr, c.found) << c.bytes << "@" << c.offset;
  }
}

}  // namespace
