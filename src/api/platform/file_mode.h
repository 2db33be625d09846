#pragma once
// File permissions for files that hold user data.
#include <cstdio>

namespace platform {

// Makes the open file readable and writable by its owner only (POSIX 0600).
// Windows relies on the folder's ACL: nothing to do, returns true.
bool restrict_to_owner(std::FILE* f);

}  // namespace platform
