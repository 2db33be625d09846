#pragma once
// The engine supervisor's shared state, the status query with external
// engine detection, and the TCP readiness probe.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "endpoints/overrides.h"
#include "ops/service_conf.h"
#include "platform/process.h"

enum class EngineState : uint8_t { stopped, starting, running, exited };
// The state as the status JSON writes it: "stopped", "starting", "running"
// or "exited".
const char* name(EngineState state);
// Not a JSON number by accident: JSON takes the state as name(state).
template <class Json>
void to_json(Json&, EngineState) = delete;

struct EngineStatus {
  EngineState state = EngineState::stopped;
  int32_t pid = 0;
  uint32_t exit_code = 0;
  std::string log;
  bool external = false;  // set only in engine_status snapshots
  std::string detail;
};

// Guards supervisor_status, engine_process, stop_requested and the writes of
// probe_host and probe_port. Never held during a probe; taken only after
// service_conf_mutex is released.
extern Mutex supervisor_mutex ACQUIRED_AFTER(service_conf_mutex) ACQUIRED_BEFORE(overrides_save_mutex);
extern EngineStatus& supervisor_status GUARDED_BY(supervisor_mutex);
extern platform::ProcessHandle engine_process GUARDED_BY(supervisor_mutex);
extern std::string& probe_host;
extern int32_t probe_port;
extern bool stop_requested GUARDED_BY(supervisor_mutex);

// True when a TCP connect to the engine_connect_host of the dotted IPv4 host
// and port completes within 500 ms. No name resolution.
bool tcp_probe(const std::string& host, int32_t port);
// The probe the supervisor uses; tcp_probe unless a test replaces it.
extern bool (*engine_probe)(const std::string& host, int32_t port);

// A copy of supervisor_status; an own stopped or exited engine whose port
// answers reads running, external, pid 0.
EngineStatus engine_status(const std::string& host, int32_t port) EXCLUDES(supervisor_mutex);
bool engine_control_supported();
// {"state","pid","exit_code","log","external","detail","can_control"} for
// the live engine address.
nlohmann::ordered_json engine_status_json();
