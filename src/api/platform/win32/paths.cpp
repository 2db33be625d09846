#include "platform/paths.h"

#include <windows.h>
#include <direct.h>

#include "platform/win32/wide.h"

namespace platform {

std::string self_exe_path(uint32_t* error_code) {
  // A result that fills the buffer was cut short: try again with more room,
  // up to the longest path the system has.
  for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
    std::wstring buf(size, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) break;
    if (n < size) return from_wide(buf.data(), n);
  }
  if (error_code) *error_code = GetLastError();
  return std::string();
}

std::string current_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return std::string();
    if (n < buf.size()) return from_wide(buf.data(), n);
    buf.resize(n);  // n is the room needed, terminator included
  }
}

bool change_dir(const std::string& dir) { return _wchdir(to_wide(dir).c_str()) == 0; }

bool make_dir(const std::string& dir) { return CreateDirectoryW(to_wide(dir).c_str(), nullptr) != 0; }

std::filesystem::path narrow_path(const std::string& text) { return std::filesystem::path(to_wide(text)); }

std::FILE* open_file(const std::string& path, const char* mode) {
  return _wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}

namespace {
// Opens with no access rights requested; without backup semantics a
// directory does not open.
bool file_info(const wchar_t* path, DWORD flags, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, info) != 0;
  CloseHandle(h);
  return ok;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}
}  // namespace

std::filesystem::path canonical_path(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  // Backup semantics lets a folder open; the handle names what every link
  // and junction on the way leads to.
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
    return {};
  }
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n < buf.size()) break;
    buf.resize(n + 1);  // n is the room needed, terminator included
  }
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (n == 0) {
    ec.assign(static_cast<int>(error), std::system_category());
    return {};
  }
  buf.resize(n);
  // "\\?\C:\x" is "C:\x"; "\\?\UNC\host\share" is "\\host\share".
  if (buf.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + buf.substr(8));
  if (buf.starts_with(L"\\\\?\\")) return std::filesystem::path(buf.substr(4));
  return std::filesystem::path(buf);
}

bool longer_than_longest_path(const std::string& text) {
  // UTF-16 units are never more than UTF-8 bytes.
  return text.size() > kLongestPath && utf8_to_wide(text).size() > kLongestPath;
}

bool same_file_identity(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!file_info(to_wide(a).c_str(), 0, &ia) || !file_info(to_wide(b).c_str(), 0, &ib)) return false;
  return same_identity(ia, ib);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!file_info(a.c_str(), FILE_FLAG_BACKUP_SEMANTICS, &ia) || !file_info(b.c_str(), FILE_FLAG_BACKUP_SEMANTICS, &ib))
    return false;
  const DWORD dir = FILE_ATTRIBUTE_DIRECTORY;
  return (ia.dwFileAttributes & dir) && (ib.dwFileAttributes & dir) && same_identity(ia, ib);
}

}  // namespace platform
