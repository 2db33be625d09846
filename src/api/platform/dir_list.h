#pragma once
// One-level directory listing for the asset embedder.
#include <string>
#include <vector>

namespace platform {

struct DirFile {
  std::string name;    // narrow name (ANSI code page on Windows)
  bool representable;  // false when the name has no exact narrow form
};

// Following links: is `path` an existing directory?
bool is_directory(const std::string& path);
// Regular files (links followed) directly inside `dir`, in listing order.
// False with `err` set when the listing or an entry's status fails.
bool list_regular_files(const std::string& dir, std::vector<DirFile>* out, std::string* err);

}  // namespace platform
