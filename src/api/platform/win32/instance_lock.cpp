#include "platform/instance_lock.h"

#include <windows.h>

namespace platform {

InstanceLock take_instance_lock() {
  // The handle is never closed: its existence is the lock.
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\gfx1151-tavrin-api");
  if (GetLastError() == ERROR_ALREADY_EXISTS) return InstanceLock::kHeldElsewhere;
  return h ? InstanceLock::kTaken : InstanceLock::kFailed;
}

}  // namespace platform
