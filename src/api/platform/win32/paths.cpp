#include "platform/paths.h"

#include <windows.h>
#include <direct.h>

namespace platform {

std::string self_exe_path() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
  if (n == 0 || n >= sizeof(buf)) return std::string();
  return std::string(buf, n);
}

std::string current_dir() {
  char buf[MAX_PATH];
  DWORD n = GetCurrentDirectoryA(sizeof(buf), buf);
  if (n == 0 || n >= sizeof(buf)) return std::string();
  return std::string(buf, n);
}

bool change_dir(const std::string& dir) { return _chdir(dir.c_str()) == 0; }

bool make_dir(const std::string& dir) { return CreateDirectoryA(dir.c_str(), nullptr) != 0; }

std::filesystem::path narrow_path(const std::string& text) {
  if (text.empty()) return std::filesystem::path();
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return std::filesystem::path(w);
}

}  // namespace platform
