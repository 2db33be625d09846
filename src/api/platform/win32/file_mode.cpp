#include "platform/file_mode.h"

namespace platform {

bool restrict_to_owner(std::FILE*) { return true; }

}  // namespace platform
