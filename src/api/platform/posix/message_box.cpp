/*
 * Shows a message box as a "caption: text" line on stderr, ignoring the flags and returning 1.
 */
#include <cstdio>
#include <string>

namespace platform {
namespace detail {

int show_message_box_native(const std::string& text, unsigned, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace detail
}  // namespace platform
