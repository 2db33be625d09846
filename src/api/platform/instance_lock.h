#pragma once
// The single-instance lock of the tray application, held for the life of the
// process once taken.

namespace platform {

enum class InstanceLock {
  kTaken,          // this process holds it now
  kHeldElsewhere,  // another instance holds it
  kFailed,         // the lock could not be made; callers go on without it
};

// Windows: the named mutex "Local\gfx1151-tavrin-api". Elsewhere: flock on
// gfx1151-tavrin-api.lock in $XDG_RUNTIME_DIR (else /tmp, uid in the name).
InstanceLock take_instance_lock();

}  // namespace platform
