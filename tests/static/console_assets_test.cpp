// The console files as tavrin-win embeds them.
#include <string>

#include <gtest/gtest.h>

#include "static_gen.inc"

namespace {

// Copies len bytes rather than reading up to a NUL, so zero bytes inside the data and data without
// a terminator are both kept.
std::string bytes_of(const StaticAsset& a) { return std::string(reinterpret_cast<const char*>(a.data), a.len); }

TEST(ConsoleAssets, CrlfLineEndsAndNoByteOrderMark) {
  for (const auto& a : kStaticAssets) {
    std::string s = bytes_of(a);
    EXPECT_FALSE(s.starts_with("\xEF\xBB\xBF")) << a.url << " starts with a byte-order mark";
    // Walks every line feed and stops at the first bare one, so each asset gives at most one
    // failure. A line feed at byte 0 counts as bare.
    for (size_t i = s.find('\n'); i != std::string::npos; i = s.find('\n', i + 1)) {
      if (i == 0 || s[i - 1] != '\r') {
        ADD_FAILURE() << a.url << ": bare line feed at byte " << i;
        break;
      }
    }
  }
}

TEST(ConsoleAssets, DashboardIsServedAsHtml) {
  const StaticAsset* dash = nullptr;
  for (const auto& a : kStaticAssets)
    if (std::string(a.url) == "/dashboard") dash = &a;
  ASSERT_NE(dash, nullptr);
  EXPECT_STREQ(dash->mime, "text/html; charset=utf-8");
  EXPECT_NE(bytes_of(*dash).find("<html lang=\"zh-CN\">"), std::string::npos);
}

}  // namespace
