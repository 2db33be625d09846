#include "platform/file_mode.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "platform/paths.h"

namespace platform {

bool restrict_to_owner(std::FILE*) { return true; }

namespace {

// The symbolic link data of a reparse point (the system's layout).
struct SymlinkReparseData {
  DWORD tag;
  WORD data_length, reserved;
  WORD substitute_offset, substitute_length, print_offset, print_length;
  ULONG flags;
  WCHAR path[1];
};
constexpr ULONG kSymlinkRelative = 1;

// The file a chain of symbolic links at `file` ends at, which need not exist
// yet; false for a loop or a link that cannot be read.
bool follow_links(std::filesystem::path* file) {
  for (int hops = 0; hops < 40; ++hops) {
    const DWORD attrs = GetFileAttributesW(file->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    HANDLE h = CreateFileW(file->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    const BOOL read = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                                      static_cast<DWORD>(buf.size()), &got, nullptr);
    CloseHandle(h);
    if (!read) return false;
    const auto* data = reinterpret_cast<const SymlinkReparseData*>(buf.data());
    if (data->tag != IO_REPARSE_TAG_SYMLINK) return true;
    std::wstring target(data->path + data->substitute_offset / sizeof(WCHAR), data->substitute_length / sizeof(WCHAR));
    // "\??\C:\x" is "C:\x"; "\??\UNC\host\share" is "\\host\share".
    if (target.starts_with(L"\\??\\UNC\\")) target = L"\\\\" + target.substr(8);
    else if (target.starts_with(L"\\??\\")) target = target.substr(4);
    *file = data->flags & kSymlinkRelative ? file->parent_path() / target : std::filesystem::path(target);
  }
  return false;
}

// A fresh file beside `file` for its new bytes, opened for writing: created
// under a random name, never one that exists (a stale file, a planted link).
HANDLE create_temp_beside(const std::filesystem::path& file, std::wstring* tmp) {
  std::random_device random;
  for (int tries = 0; tries < 16; ++tries) {
    wchar_t suffix[32];
    std::swprintf(suffix, 32, L".tmp-%08lx%08lx", static_cast<unsigned long>(random()),
                  static_cast<unsigned long>(random()));
    *tmp = file.native() + suffix;
    HANDLE h = CreateFileW(tmp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
      return h;
  }
  return INVALID_HANDLE_VALUE;
}

// Opened for writing and closed again; the read-only attribute is checked on
// the handle too, for systems that let an administrator open such a file.
bool writable(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  CloseHandle(h);
  return ok;
}

}  // namespace

bool file_writable(const std::string& path) { return writable(narrow_path(path)); }

bool replace_file_contents(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::path file = canonical_path(narrow_path(path), ec);
  // A link whose target does not exist yet is followed too: the target is made.
  if (ec) {
    file = narrow_path(path);
    if (!follow_links(&file)) return false;
  }
  if (!writable(file)) return false;
  std::wstring tmp;
  HANDLE h = create_temp_beside(file, &tmp);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    DWORD n = 0;
    ok = WriteFile(h, bytes.data() + done, chunk, &n, nullptr) && n > 0;
    done += n;
  }
  ok = ok && FlushFileBuffers(h);
  ok = CloseHandle(h) && ok;
  ok = ok && MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) DeleteFileW(tmp.c_str());
  return ok;
}

}  // namespace platform
