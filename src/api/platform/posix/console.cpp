/*
 * Console attach and pause have no POSIX work, so both do nothing.
 */
#include "platform/console.h"

namespace platform {

void console_attach() {}
void console_pause_if_own() {}

}  // namespace platform
