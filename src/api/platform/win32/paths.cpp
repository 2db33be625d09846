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

namespace {
// Opens with no access rights requested (a directory does not open this way).
bool file_info(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, info) != 0;
  CloseHandle(h);
  return ok;
}
}  // namespace

bool same_file_identity(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!file_info(a, &ia) || !file_info(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace platform
