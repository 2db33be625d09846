#pragma once
// Child processes.
#include <cstdint>

namespace platform {

struct ProcessState;  // per platform

// A started child; empty when there is none.
struct ProcessHandle {
  ProcessState* state = nullptr;
  bool empty() const { return state == nullptr; }
};

// Kill-on-close group for supervised children; empty until created.
struct JobHandle {
  intptr_t value = 0;
  bool empty() const { return value == 0; }
};

}  // namespace platform
