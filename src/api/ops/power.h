#pragma once
// Package, GPU and CPU power in whole watts from the display library's
// power-management log, and GET /power.
#include <cstdint>
#include <functional>

#include "http/types.h"

struct PowerReading {
  bool available = false;  // at least one field is 0 or more
  int32_t socket_watts = -1;
  int32_t gfx_watts = -1;
  int32_t cpu_watts = -1;
};

// The block a query fills: a size field, then 256 (supported, value) slots.
struct PmLogData {
  struct Sensor {
    int32_t supported;
    int32_t value;
  };
  int32_t size;
  Sensor sensors[256];
};
static_assert(sizeof(PmLogData) == 2052, "the library writes exactly 2052 bytes");

// The two library calls; tests drive read_power_with through a fake.
struct PowerApi {
  // Loads the library, finds both functions and makes the context.
  std::function<bool()> create;
  // Fills `block` (zeroed, size set) for one adapter; 0 is success.
  std::function<int32_t(int32_t adapter, PmLogData* block)> query;
};

// 0 not tried yet, 1 ready, -1 unavailable for good.
struct PowerLink {
  int32_t state = 0;
  int32_t adapter = 0;
};

// One reading, initialising `link` on its first use. Callers serialise.
PowerReading read_power_with(PowerLink& link, const PowerApi& api);

// The process-wide link to the real library, under adl_mutex.
PowerReading read_power();

// GET /power.
void handle_power(const http::Request& req, http::Response* res, http::Stream* stream);
