#pragma once
// Watching a started engine until its end, and stopping it.
#include <cstdint>
#include <string>

#include "ops/supervisor.h"

// The monitor's clock: the pause between probes and the start timeout
// (0: from START_TIMEOUT). Tests shorten both.
struct MonitorSettings {
  int32_t tick_ms = 1000;
  int32_t timeout_seconds = 0;
};
extern MonitorSettings monitor_settings;

// START_TIMEOUT text to seconds: a whole integer from 30 to 86400, else 1800.
int32_t start_timeout_seconds(const std::string& text);

// Thread routine started by engine_start: "starting" becomes "running" once
// the engine's port answers; at the timeout the engine is killed; its end is
// recorded as "stopped" (after a stop request) or "exited".
void engine_start_monitor() EXCLUDES(supervisor_mutex);
// Terminates the supervisor's engine; false with "engine not running" when
// it owns none. Does not wait for the end.
bool engine_stop(std::string* err) EXCLUDES(supervisor_mutex);
