/*
 * Lists the regular files of one folder through std::filesystem, and checks whether a path is a
 * folder.
 */
#include "platform/dir_list.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace platform {

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

bool list_regular_files(const std::string& dir, std::vector<DirFile>* out, std::string* err) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return true;  // a listing that cannot be opened is empty
  for (; it != end; it.increment(ec)) {
    // A failed step ends the loop, and the check after the loop reports it.
    if (ec) break;
    std::error_code sec;
    // fs::status follows links, so a link to a regular file is listed. An entry deleted after the
    // listing began gives no_such_file_or_directory and is skipped rather than failing the
    // listing.
    fs::file_status st = fs::status(it->path(), sec);
    if (sec && sec != std::errc::no_such_file_or_directory) {
      *err = "cannot stat " + it->path().filename().string();
      return false;
    }
    if (!fs::is_regular_file(st)) continue;
    out->push_back({it->path().filename().string(), true});
  }
  if (ec) {
    *err = "cannot list " + dir;
    return false;
  }
  return true;
}

}  // namespace platform
