#include "platform/env.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/no_destructor.h"

namespace platform {
namespace {
std::mutex& env_mutex() {
  // Never destroyed: detached threads read the environment while the process exits.
  static NoDestructor<std::mutex> m;
  return *m;
}
}  // namespace

// The Win32 block is the source of truth (it keeps empty values, and
// CreateProcess passes it on); the C runtime's copy is kept in step.
std::optional<std::string> env_get(const std::string& name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  SetLastError(0);
  DWORD n = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<char> buf(n);
  DWORD got = GetEnvironmentVariableA(name.c_str(), buf.data(), n);
  return std::string(buf.data(), got < n ? got : n - 1);
}

std::string env_value(const std::string& name) { return env_get(name).value_or(""); }

bool env_set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(env_mutex());
  if (_putenv_s(name.c_str(), value.c_str()) != 0) return false;
  // _putenv_s with "" removes the variable; the Win32 block keeps it set.
  SetEnvironmentVariableA(name.c_str(), value.c_str());
  return true;
}

bool env_unset(const std::string& name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  _putenv_s(name.c_str(), "");
  return SetEnvironmentVariableA(name.c_str(), nullptr) != 0 || GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::vector<std::string> env_snapshot() {
  std::lock_guard<std::mutex> lock(env_mutex());
  std::vector<std::string> out;
  char* block = GetEnvironmentStringsA();
  if (!block) return out;
  for (const char* p = block; *p; p += out.back().size() + 1) out.emplace_back(p);
  FreeEnvironmentStringsA(block);
  return out;
}

}  // namespace platform
