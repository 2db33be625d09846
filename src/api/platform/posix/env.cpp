/*
 * Reads and changes the process environment. Each call here takes one never-destroyed mutex, so
 * getenv, setenv, unsetenv and the snapshot never overlap within these calls.
 */
#include "platform/env.h"

#include <cstdlib>
#include <mutex>

#include "base/no_destructor.h"

extern char** environ;

namespace platform {
namespace {
std::mutex& env_mutex() {
  // Never destroyed: detached threads read the environment while the process exits.
  static NoDestructor<std::mutex> m;
  return *m;
}
}  // namespace

std::optional<std::string> env_get(const std::string& name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // The value is copied while the lock is held, since a later setenv or unsetenv may replace the
  // string getenv returned.
  return std::string(v);
}

// A missing variable and an empty one both give "".
std::string env_value(const std::string& name) { return env_get(name).value_or(""); }

bool env_set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(env_mutex());
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool env_unset(const std::string& name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  return ::unsetenv(name.c_str()) == 0;
}

std::vector<std::string> env_snapshot() {
  std::lock_guard<std::mutex> lock(env_mutex());
  std::vector<std::string> out;
  // environ is walked under the same lock, so no setenv can reallocate it mid-copy.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace platform
