#include <cstdio>
#include <string>

namespace platform {
namespace detail {

int show_message_box_native(const std::string& text, unsigned) {
  std::fprintf(stderr, "Tavrin: %s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace detail
}  // namespace platform
