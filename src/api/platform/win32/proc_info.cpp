#include "platform/proc_info.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/wide_text.h"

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

// Read from the Unicode block, so that values outside the code page arrive whole.
std::vector<std::pair<std::string, std::string>> env_with_prefix(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    std::string kv = wide_to_utf8(std::u16string(p, p + std::wcslen(p)));
    size_t eq = kv.find('=', 1);
    if (eq == std::string::npos || kv.compare(0, prefix.size(), prefix) != 0 || eq < prefix.size()) continue;
    out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform
