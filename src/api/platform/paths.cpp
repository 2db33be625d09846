/*
 * Creates the folders above a file path, reading the text through narrow_path.
 */
#include "platform/paths.h"

#include <system_error>

namespace platform {

bool make_parent_dirs(const std::string& file_path) {
  const std::filesystem::path parent = narrow_path(file_path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // Success is judged by the folder existing afterwards, not by what create_directories reported.
  return std::filesystem::is_directory(parent, ec);
}

}  // namespace platform
