#include "platform/file_mode.h"

#include <sys/stat.h>

namespace platform {

bool restrict_to_owner(std::FILE* f) { return fchmod(fileno(f), S_IRUSR | S_IWUSR) == 0; }

}  // namespace platform
