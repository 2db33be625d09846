#include "platform/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>

namespace platform {

bool restrict_to_owner(std::FILE* f) { return fchmod(fileno(f), S_IRUSR | S_IWUSR) == 0; }

namespace {

// The file a chain of links at `path` ends at, which need not exist yet;
// false for a loop or a link that cannot be read.
bool follow_links(const std::string& path, std::string* file) {
  *file = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(file->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(file->c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    // A relative target is read from the link's folder.
    const size_t slash = file->rfind('/');
    *file = target[0] == '/' || slash == std::string::npos ? target : file->substr(0, slash + 1) + target;
  }
  return false;
}

// A fresh file beside `file` for its new bytes, opened for writing: created
// under a random name, never one that exists (a stale file, a planted link).
int create_temp_beside(const std::string& file, std::string* tmp) {
  std::random_device random;
  for (int tries = 0; tries < 16; ++tries) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08" PRIx32 "%08" PRIx32, static_cast<uint32_t>(random()),
                  static_cast<uint32_t>(random()));
    *tmp = file + suffix;
    const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

// The permission check an open for writing makes, by the effective ids.
bool file_writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

bool replace_file_contents(const std::string& path, const std::string& bytes) {
  std::string file;
  if (!follow_links(path, &file) || !file_writable(file)) return false;
  struct stat old;
  const bool had_file = ::stat(file.c_str(), &old) == 0;
  std::string tmp;
  const int fd = create_temp_beside(file, &tmp);
  if (fd < 0) return false;
  bool ok = !had_file || ::fchmod(fd, old.st_mode & 07777) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace platform
