#include "platform/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string self_exe_path() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string current_dir() {
  std::vector<char> buf(PATH_MAX + 1);
  if (!getcwd(buf.data(), buf.size())) return std::string();
  return std::string(buf.data());
}

bool change_dir(const std::string& dir) { return chdir(dir.c_str()) == 0; }

bool make_dir(const std::string& dir) { return mkdir(dir.c_str(), 0777) == 0; }

std::filesystem::path narrow_path(const std::string& text) { return std::filesystem::path(text); }

bool same_file_identity(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (S_ISDIR(sa.st_mode) || S_ISDIR(sb.st_mode)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace platform
