/*
 * Serves the admin routes that report, start and stop the inference engine through the supervisor.
 * Status needs no key and is never cached. Start and stop first pass the admin key check and the
 * platform check. They then look at the engine's current state, act, log the caller's address to
 * stderr and reply with a fresh status.
 */
#include "ops/routes_engine.h"

#include <cstdio>

#include "http/error.h"
#include "ops/admin_key.h"
#include "ops/conf_keys.h"
#include "ops/conf_validate.h"
#include "ops/engine_monitor.h"
#include "ops/engine_start.h"
#include "ops/supervisor.h"
#include "text/json_writer.h"

namespace {

// Marked noreturn, so each guard below can end the request without a return after it.
[[noreturn]] void refuse(int32_t status, const std::string& message) {
  http::fail(status, message, "invalid_request_error", "null");
}

void require_engine_control() {
  if (!engine_control_supported())
    refuse(501,
           "engine start/stop is only supported on Windows; on Linux edit the config and restart via "
           "start_vwt.sh / start_gguf.sh");
}

void reply_status(http::Response* res) { res->body = json_dumps(engine_status_json(), false); }

}  // namespace

void handle_admin_engine_status(const http::Request&, http::Response* res, http::Stream*) {
  res->headers.emplace_back("Cache-Control", "no-store");
  reply_status(res);
}

void handle_admin_engine_start(const http::Request& req, http::Response* res, http::Stream*) {
  require_admin_key(req);
  require_engine_control();
  EngineStatus s = engine_status(engine_host(), engine_port());
  // A starting engine counts as running, so a second start during startup also gets 409.
  if (s.state == EngineState::starting || s.state == EngineState::running)
    refuse(409, s.external ? "engine already running (started externally)" : "engine already running");
  ConfMap conf;
  {
    // Copied under the lock, so validation and launch see one snapshot and the lock is not held
    // through the start.
    MutexLock lock(service_conf_mutex);
    conf = service_conf;
  }
  std::string err;
  if (!validate_service_conf(conf, err)) refuse(400, err);
  if (!engine_start(workspace_root, conf, &err)) refuse(400, err);
  std::fprintf(stderr, "tavrin-api: engine start requested by %s\n", req.remote_addr.c_str());
  reply_status(res);
}

void handle_admin_engine_stop(const http::Request& req, http::Response* res, http::Stream*) {
  require_admin_key(req);
  require_engine_control();
  if (engine_status(engine_host(), engine_port()).external)
    refuse(409, "engine was not started by this API process; stop it from its own launcher");
  std::string err;
  if (!engine_stop(&err)) refuse(409, err);
  std::fprintf(stderr, "tavrin-api: engine stop requested by %s\n", req.remote_addr.c_str());
  reply_status(res);
}
