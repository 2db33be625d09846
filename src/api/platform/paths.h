#pragma once
// Program path, working directory and folders.
#include <string>

namespace platform {

#if defined(_WIN32)
inline constexpr char kPathSep = '\\';
#else
inline constexpr char kPathSep = '/';
#endif

// Absolute path of the running program ("" when it cannot be read).
std::string self_exe_path();
// Working directory ("" when it cannot be read).
std::string current_dir();
bool change_dir(const std::string& dir);
// Creates one folder; false when it exists already or cannot be made.
bool make_dir(const std::string& dir);

}  // namespace platform
