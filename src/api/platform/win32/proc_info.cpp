#include "platform/proc_info.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace platform {

std::string raw_command_line() {
  const char* c = ::GetCommandLineA();
  return c ? std::string(c) : std::string();
}

std::string stdin_kind() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR: {
      DWORD mode;
      return ::GetConsoleMode(h, &mode) ? "tty" : "null";
    }
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "file";
    default:
      return "other";
  }
}

std::vector<int> open_fds() { return {}; }

std::vector<std::pair<std::string, std::string>> env_with_prefix(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  char* block = ::GetEnvironmentStringsA();
  if (!block) return out;
  for (const char* p = block; *p; p += std::strlen(p) + 1) {
    std::string kv(p);
    size_t eq = kv.find('=', 1);
    if (eq == std::string::npos || kv.compare(0, prefix.size(), prefix) != 0 || eq < prefix.size()) continue;
    out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  ::FreeEnvironmentStringsA(block);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform
