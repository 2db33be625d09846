/*
 * Holds the engine supervisor's shared state and answers status queries. engine_status copies
 * supervisor_status under supervisor_mutex, then probes the engine's port outside the lock, so an
 * engine this process does not own reads as running and external. engine_status_json fills that
 * snapshot from the configured host and port.
 */
#include "ops/supervisor.h"

#include "base/no_destructor.h"
#include "ops/conf_keys.h"
#include "ops/service_conf.h"
#include "platform/net.h"

namespace {
NoDestructor<EngineStatus> supervisor_status_value;
NoDestructor<std::string> probe_host_value;
}  // namespace

Mutex supervisor_mutex;
EngineStatus& supervisor_status = *supervisor_status_value;
platform::ProcessHandle engine_process;
std::string& probe_host = *probe_host_value;
int32_t probe_port = 0;
bool stop_requested = false;

const char* name(EngineState state) {
  switch (state) {
    case EngineState::starting: return "starting";
    case EngineState::running: return "running";
    case EngineState::exited: return "exited";
    // stopped leaves the switch and reaches the final return, as would a value outside the enum.
    case EngineState::stopped: break;
  }
  return "stopped";
}

// A pointer so tests can swap the probe; it starts as tcp_probe.
bool (*engine_probe)(const std::string& host, int32_t port) = tcp_probe;

bool tcp_probe(const std::string& host, int32_t port) {
  platform::socket_t s = platform::tcp_socket();
  if (s == platform::kInvalidSocket) return false;
  bool ok = false;
  std::uint32_t addr = 0;
  // The unsigned cast also rejects negative ports: -1 becomes 4294967295.
  if (static_cast<uint32_t>(port) <= 65535 && platform::parse_ipv4(engine_connect_host(host), &addr)) {
    // Non-blocking so the 500 ms poll, not the system's connect time-out, bounds the wait.
    platform::set_nonblocking(s, true);
    int rc = platform::connect_ipv4(s, addr, static_cast<std::uint16_t>(port));
    if (rc == 0) {
      ok = true;
    } else if (rc == platform::kErrWouldBlock) {
      // A refused connect also becomes writable, so the pending error must be 0 as well.
      ok = platform::poll_socket(s, false, true, 500) > 0 && platform::pending_error(s) == 0;
    }
  }
  platform::close_socket(s);
  return ok;
}

EngineStatus engine_status(const std::string& host, int32_t port) {
  EngineStatus s;
  {
    MutexLock lock(supervisor_mutex);
    s = supervisor_status;
  }
  // Only stopped or exited states are probed; the lock is already released, so the wait of up to
  // 500 ms never blocks writers.
  if ((s.state == EngineState::stopped || s.state == EngineState::exited) && engine_probe(host, port)) {
    s.state = EngineState::running;
    s.external = true;
    // pid 0 because the answering engine is not a process this supervisor holds.
    s.pid = 0;
  }
  return s;
}

bool engine_control_supported() { return true; }

nlohmann::ordered_json engine_status_json() {
  EngineStatus s = engine_status(engine_host(), engine_port());
  nlohmann::ordered_json j;
  j["state"] = name(s.state);
  j["pid"] = s.pid;
  j["exit_code"] = s.exit_code;
  j["log"] = s.log;
  j["external"] = s.external;
  j["detail"] = s.detail;
  j["can_control"] = engine_control_supported();
  return j;
}
