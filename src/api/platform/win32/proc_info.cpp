/*
 * Reads process facts as UTF-8: the raw command line, the arguments, what standard input is
 * connected to, and environment variables with a given prefix, taken from the UTF-16 block and
 * sorted. Open descriptors are not listed here and come back empty.
 */
#include "platform/proc_info.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/win32/wide.h"

namespace platform {

std::string raw_command_line() {
  const wchar_t* c = ::GetCommandLineW();
  return c ? from_wide(c, std::wcslen(c)) : std::string();
}

std::vector<std::string> utf8_args(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // The system's split is used only when it yields as many arguments as argv, so indexes still
  // match.
  if (wargv && n == argc) {
    for (int i = 0; i < n; ++i) out.push_back(from_wide(wargv[i], std::wcslen(wargv[i])));
  } else {
    out.assign(argv, argv + argc);  // the two parsers disagree: keep the runtime's
  }
  if (wargv) ::LocalFree(wargv);
  return out;
}

std::string stdin_kind() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR: {
      DWORD mode;
      // A character device with a console mode is a console; one without, such as NUL, reports
      // "null".
      return ::GetConsoleMode(h, &mode) ? "tty" : "null";
    }
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "file";
    default: return "other";
  }
}

std::vector<int> open_fds() { return {}; }

// Read from the Unicode block, so that values outside the code page arrive whole.
std::vector<std::pair<std::string, std::string>> env_with_prefix(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    std::string kv = from_wide(p, std::wcslen(p));
    // Searching from index 1 keeps a leading '=' inside the name.
    size_t eq = kv.find('=', 1);
    // With prefix "AB=", the entry "AB=1" starts with it but its name "AB" is shorter, so it is
    // skipped.
    if (eq == std::string::npos || !kv.starts_with(prefix) || eq < prefix.size()) continue;
    out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform
