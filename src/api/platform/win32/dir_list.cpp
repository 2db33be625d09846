#include "platform/dir_list.h"

#include <windows.h>

namespace platform {
namespace {

// The embedder works in the ANSI code page (its names become URLs and
// symbols in that form), unlike the rest of the program, which is UTF-8.
std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Exact conversion to the ANSI code page, no best-fit substitutes.
bool narrow_exact(const std::wstring& w, std::string* out) {
  if (w.empty()) {
    out->clear();
    return true;
  }
  BOOL used_default = FALSE;
  int n =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), (int)w.size(), nullptr, 0, nullptr, &used_default);
  if (n <= 0) return false;
  out->assign(n, '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), (int)w.size(), out->data(), n, nullptr, &used_default);
  return !used_default && widen(*out) == w;
}

}  // namespace

bool is_directory(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool list_regular_files(const std::string& dir, std::vector<DirFile>* out, std::string* err) {
  std::wstring wdir = widen(dir);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((wdir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return true;  // a listing that cannot be opened is empty
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    // Status with links followed: attributes of the target.
    DWORD a = GetFileAttributesW((wdir + L"\\" + name).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) continue;
    if (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) continue;
    DirFile f;
    f.representable = narrow_exact(name, &f.name);
    if (!f.representable) {  // UTF-8 for the message that names it
      int n = WideCharToMultiByte(CP_UTF8, 0, name.data(), (int)name.size(), nullptr, 0, nullptr, nullptr);
      f.name.assign(n > 0 ? n : 0, '\0');
      if (n > 0) WideCharToMultiByte(CP_UTF8, 0, name.data(), (int)name.size(), f.name.data(), n, nullptr, nullptr);
    }
    out->push_back(f);
  } while (FindNextFileW(h, &fd));
  DWORD last = GetLastError();
  FindClose(h);
  if (last != ERROR_NO_MORE_FILES) {
    *err = "cannot list " + dir;
    return false;
  }
  return true;
}

}  // namespace platform
