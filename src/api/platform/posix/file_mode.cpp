#include "platform/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

bool restrict_to_owner(std::FILE* f) { return fchmod(fileno(f), S_IRUSR | S_IWUSR) == 0; }

bool replace_file_contents(const std::string& path, const std::string& bytes) {
  std::string file = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    file = real;
    std::free(real);
  }
  struct stat old;
  const bool had_file = ::stat(file.c_str(), &old) == 0;
  const std::string tmp = file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
