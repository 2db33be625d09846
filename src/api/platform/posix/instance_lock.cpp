/*
 * Tells whether another process already holds this user's instance lock, by taking a non-blocking
 * exclusive flock on a lock file.
 */
#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/env.h"

namespace platform {

InstanceLock take_instance_lock() {
  std::string dir = env_value("XDG_RUNTIME_DIR");
  std::string path;
  if (!dir.empty()) {
    path = dir + "/gfx1151-tavrin-api.lock";
  } else {
    // Without a runtime folder, the user id keeps users' lock files apart.
    path = "/tmp/gfx1151-tavrin-api-" + std::to_string(static_cast<unsigned long>(getuid())) + ".lock";
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::kFailed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Only EWOULDBLOCK means the lock is held elsewhere.
    bool held = errno == EWOULDBLOCK;
    close(fd);
    return held ? InstanceLock::kHeldElsewhere : InstanceLock::kFailed;
  }
  return InstanceLock::kTaken;  // fd stays open: the lock lives as long as the process
}

}  // namespace platform
