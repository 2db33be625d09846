#pragma once
// Process environment behind one mutex: engine starts write it while request
// threads read it, so nothing else calls getenv/setenv directly.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Value of `name`, or nullopt when the variable does not exist.
std::optional<std::string> env_get(const std::string& name);
// Value of `name`, or "" when unset.
std::string env_value(const std::string& name);
bool env_set(const std::string& name, const std::string& value);
bool env_unset(const std::string& name);
// The whole environment as "NAME=value" entries, read in one piece, for a
// child process's environment block.
std::vector<std::string> env_snapshot();

}  // namespace platform
