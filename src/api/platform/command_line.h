#pragma once
// Windows command-line quoting.
#include <string>
#include <vector>

namespace platform {

// `exe` and each argument in double quotes, separated by one blank. Inside the
// quotes a double quote becomes \" and a run of backslashes before a double
// quote or before the closing quote is doubled, so a standard argument parser
// reads every element back unchanged.
std::string build_command_line(const std::string& exe, const std::vector<std::string>& args);

}  // namespace platform
