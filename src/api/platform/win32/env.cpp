#include "platform/env.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <mutex>

#include "base/no_destructor.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {
std::mutex& env_mutex() {
  // Never destroyed: detached threads read the environment while the process exits.
  static NoDestructor<std::mutex> m;
  return *m;
}
}  // namespace

// The Win32 block is the source of truth (it keeps empty values, and child
// processes inherit it); the C runtime's copy is kept in step. Both hold
// UTF-16, read and written as UTF-8 here.
std::optional<std::string> env_get(const std::string& name) {
  const std::wstring wname = to_wide(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  std::wstring buf(64, L'\0');
  for (;;) {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return from_wide(buf.data(), n);
    buf.resize(n);  // n is the room needed, terminator included
  }
}

std::string env_value(const std::string& name) { return env_get(name).value_or(""); }

bool env_set(const std::string& name, const std::string& value) {
  const std::wstring wname = to_wide(name), wvalue = to_wide(value);
  std::lock_guard<std::mutex> lock(env_mutex());
  if (_wputenv_s(wname.c_str(), wvalue.c_str()) != 0) return false;
  // _wputenv_s with "" removes the variable; the Win32 block keeps it set.
  return SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) != 0;
}

bool env_unset(const std::string& name) {
  const std::wstring wname = to_wide(name);
  std::lock_guard<std::mutex> lock(env_mutex());
  _wputenv_s(wname.c_str(), L"");
  return SetEnvironmentVariableW(wname.c_str(), nullptr) != 0 || GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::vector<std::string> env_snapshot() {
  std::lock_guard<std::mutex> lock(env_mutex());
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p;) {
    const size_t n = std::wcslen(p);
    out.push_back(from_wide(p, n));
    p += n + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace platform
