/*
 * Reports facts about this process from POSIX calls and /proc: what standard input is, which
 * descriptors are open, and the environment variables under a prefix.
 */
#include "platform/proc_info.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {

// POSIX hands arguments over already split, so there is no raw command line and the arguments are
// taken as given bytes.
std::string raw_command_line() { return std::string(); }

std::vector<std::string> utf8_args(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string stdin_kind() {
  struct stat st;
  if (::fstat(0, &st) != 0) return "none";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) {
    if (::isatty(0)) return "tty";
    struct stat dn;
    // /dev/null is told apart from other character devices by comparing device numbers.
    if (::stat("/dev/null", &dn) == 0 && dn.st_rdev == st.st_rdev) return "null";
    return "char";
  }
  return "other";
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  // The listing's own descriptor shows in /proc/self/fd while it is read, so it is left out.
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd != self) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<std::pair<std::string, std::string>> env_with_prefix(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    // eq < prefix.size() rejects an entry whose prefix match ran past the name into the value. For
    // example, prefix "A=B" matches "A=B1", but eq is 1, which is below 3, so the entry is
    // skipped.
    if (eq == std::string::npos || !kv.starts_with(prefix) || eq < prefix.size()) continue;
    out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // Sorting by name then value makes the order independent of environ's order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform
