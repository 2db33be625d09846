#include "ops/engine_monitor.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/settings.h"
#include "ops/supervisor.h"
#include "platform/env.h"
#include "platform/parse_int.h"
#include "platform/process.h"

MonitorSettings monitor_settings;

int32_t start_timeout_seconds(const std::string& text) {
  platform::ParsedInt r = platform::parse_int32(text);
  return r.whole(text) && r.value >= 30 && r.value <= 86400 ? r.value : 1800;
}

void engine_start_monitor() {
  using Clock = std::chrono::steady_clock;
  const MonitorSettings settings = monitor_settings;
  const int32_t timeout = settings.timeout_seconds > 0 ? settings.timeout_seconds
                                                       : start_timeout_seconds(platform::env_value("START_TIMEOUT"));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  // engine_process, probe_host and probe_port stay fixed while a monitor runs.
  platform::ProcessHandle proc;
  {
    MutexLock lock(supervisor_mutex);
    proc = engine_process;
  }

  if (!platform::has_ended(proc)) {
    while (true) {
      if (engine_probe(probe_host, probe_port)) {
        MutexLock lock(supervisor_mutex);
        if (supervisor_status.state == EngineState::starting) supervisor_status.state = EngineState::running;
        break;
      }
      if (Clock::now() > deadline) {
        MutexLock lock(supervisor_mutex);
        platform::terminate(proc, 1);
        supervisor_status.detail = "start timeout (" + std::to_string(timeout) + "s)";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(settings.tick_ms));
      if (platform::has_ended(proc)) break;
    }
  }

  // The ended child stays unreaped until engine_process is cleared below, so
  // a stop can never reach a reused process id.
  platform::wait_ended(proc);
  // What the engine started goes before its end is recorded, however it
  // ended: nothing of it holds the port once the state says so.
  platform::terminate(proc, 1);
  // Its connections go too: the system may hold one open past the process's
  // end (a request it took while being ended), and a run waiting there would
  // hold its slot until its reply allowance ran out.
  drop_engine_connections();
  uint32_t code = 1;
  if (!platform::exit_code(proc, &code)) code = 1;
  MutexLock lock(supervisor_mutex);
  supervisor_status.exit_code = code;
  supervisor_status.pid = 0;
  supervisor_status.state = stop_requested ? EngineState::stopped : EngineState::exited;
  stop_requested = false;
  platform::reap(&engine_process);
}

bool engine_stop(std::string* err) {
  MutexLock lock(supervisor_mutex);
  if (!engine_process.empty()) {
    stop_requested = true;
    platform::terminate(engine_process, 1);
    return true;
  }
  *err = "engine not running";
  return false;
}
