#pragma once
// File permissions and safe rewriting for files that hold user data.
#include <cstdio>
#include <string>

namespace platform {

// Makes the open file readable and writable by its owner only (POSIX 0600).
// Windows relies on the folder's ACL: nothing to do, returns true.
bool restrict_to_owner(std::FILE* f);

// Replaces the file at `path` with `bytes` so that a crash at any moment
// leaves either the old bytes or the new ones, never a cut file: they go to
// <file>.tmp, which is written through to the disk, closed and renamed over
// the file. A link at `path` is followed (the file it leads to is replaced,
// the link stays), also one whose target does not exist yet (it is made);
// the file keeps its permission bits (POSIX). False when a step fails: the
// file is then as it was and the temporary file is removed.
bool replace_file_contents(const std::string& path, const std::string& bytes);

}  // namespace platform
