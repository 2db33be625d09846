#pragma once
// File permissions and safe rewriting for files that hold user data.
#include <cstdio>
#include <string>

namespace platform {

// Makes the open file readable and writable by its owner only (POSIX 0600).
// Windows relies on the folder's ACL: nothing to do, returns true.
bool restrict_to_owner(std::FILE* f);

// Whether this process may write the file at `path` (links followed), as an
// open for writing would decide: true when nothing is there yet; false for a
// file whose permission bits refuse this user (root passes them, as its
// writes do), or on Windows one with the read-only attribute (which refuses
// administrators too) or that cannot be opened for writing. Nothing is
// written to find out.
bool file_writable(const std::string& path);

// Replaces the file at `path` with `bytes` so that a crash at any moment
// leaves either the old bytes or the new ones, never a cut file: they go to a
// temporary file beside it, created under a fresh name that nothing else
// holds (never a stale file or a link planted there), written through to the
// disk, closed and renamed over the file. A link at `path` is followed (the
// file it leads to is replaced, the link stays), also one whose target does
// not exist yet (it is made); the file keeps its permission bits (POSIX).
// False when the file is not file_writable or a step fails: the file is then
// as it was and the temporary file is removed.
bool replace_file_contents(const std::string& path, const std::string& bytes);

}  // namespace platform
