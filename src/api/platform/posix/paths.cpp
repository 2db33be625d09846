/*
 * Path helpers for POSIX. Paths are plain bytes, the program path comes from /proc/self/exe, and
 * identity checks compare device and inode numbers.
 */
#include "platform/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

std::string self_exe_path(uint32_t* error_code) {
  // A result that fills the buffer may be cut short: try again with more room.
  for (size_t size = PATH_MAX + 1;; size *= 2) {
    std::vector<char> buf(size);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) {
      // A zero-length result carries no errno, so it is reported as ENOENT.
      if (error_code) *error_code = static_cast<uint32_t>(n < 0 ? errno : ENOENT);
      return std::string();
    }
    // A result that fills the buffer may be cut short, so the buffer doubles and the read repeats
    // until the path fits with room to spare.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
  }
}

std::string current_dir() {
  for (size_t size = PATH_MAX + 1;; size *= 2) {
    std::vector<char> buf(size);
    // getcwd fails with ERANGE only when the buffer is too small. That error doubles the buffer;
    // any other error gives "".
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return std::string();
  }
}

bool change_dir(const std::string& dir) { return chdir(dir.c_str()) == 0; }

// 0777 is narrowed by the process umask. An existing folder makes mkdir fail with EEXIST, so the
// result is false.
bool make_dir(const std::string& dir) { return mkdir(dir.c_str(), 0777) == 0; }

std::filesystem::path narrow_path(const std::string& text) { return std::filesystem::path(text); }

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool same_file_identity(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // stat follows links, so two links to one file compare equal.
  if (S_ISDIR(sa.st_mode) || S_ISDIR(sb.st_mode)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::filesystem::path canonical_path(const std::filesystem::path& p, std::error_code& ec) {
  return std::filesystem::canonical(p, ec);
}

bool longer_than_longest_path(const std::string& text) { return text.size() > kLongestPath; }

}  // namespace platform
