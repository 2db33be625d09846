#pragma once
// Program path, working directory and folders.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace platform {

#if defined(_WIN32)
inline constexpr char kPathSep = '\\';
inline constexpr const char* kExeSuffix = ".exe";
inline constexpr std::size_t kLongestPath = 32767;  // UTF-16 units
#else
inline constexpr char kPathSep = '/';
inline constexpr const char* kExeSuffix = "";
inline constexpr std::size_t kLongestPath = PATH_MAX;  // bytes
#endif

// Absolute path of the running program, however long; "" when it cannot be
// read, with the system error code in `error_code` when given.
std::string self_exe_path(uint32_t* error_code = nullptr);
// Working directory, however long ("" when it cannot be read).
std::string current_dir();
bool change_dir(const std::string& dir);
// Creates one folder; false when it exists already or cannot be made.
bool make_dir(const std::string& dir);
// Creates the missing folders above the file `file_path` (none for a bare
// name); true when they exist afterwards.
bool make_parent_dirs(const std::string& file_path);
// A path from the program's narrow text: UTF-8 on Windows (the file
// functions of the C++ library would read it in the ANSI code page), bytes as
// they are elsewhere. Every narrow path that reaches a file call goes through
// this or `open_file`.
std::filesystem::path narrow_path(const std::string& text);
// std::fopen for a narrow path (UTF-8 on Windows, through the wide call).
std::FILE* open_file(const std::string& path, const char* mode);
// True when both paths open as the same existing file (same volume and file
// index; POSIX: st_dev and st_ino). Directories never compare equal.
bool same_file_identity(const std::string& a, const std::string& b);
// True when both paths open as the same existing folder (same volume and file
// index; POSIX: st_dev and st_ino), links and junctions followed.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// The absolute path of an existing file or folder with every link and
// junction resolved, as the system itself resolves them; `ec` set on failure.
std::filesystem::path canonical_path(const std::filesystem::path& p, std::error_code& ec);
// True when the UTF-8 `text` is longer than kLongestPath, counted in the
// system's units.
bool longer_than_longest_path(const std::string& text);

}  // namespace platform
