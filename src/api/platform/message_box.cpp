/*
 * Sends message boxes to a test hook when one is set, otherwise to the native box.
 */
#include "platform/message_box.h"

#include <mutex>

#include "base/no_destructor.h"

namespace platform {
namespace detail {
int show_message_box_native(const std::string& text, unsigned flags, const std::string& caption);
}

namespace {
std::mutex& hook_mutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}
MessageBoxHook& hook() {
  static NoDestructor<MessageBoxHook> h;
  return *h;
}
}  // namespace

void set_message_box_hook(MessageBoxHook h) {
  std::lock_guard<std::mutex> lk(hook_mutex());
  hook() = std::move(h);
}

int show_message_box(const std::string& text, unsigned flags, const std::string& caption) {
  MessageBoxHook h;
  {
    std::lock_guard<std::mutex> lk(hook_mutex());
    // The hook is copied under the lock and called outside it, so a hook may show a box or reset
    // the hook without deadlock; the caption is not passed to it.
    h = hook();
  }
  if (h) return h(text, flags);
  return detail::show_message_box_native(text, flags, caption);
}

}  // namespace platform
