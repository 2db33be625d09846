/*
 * Builds the HTTP handlers: a static handler serves one embedded file, and a fixed list binds the
 * API paths to handlers declared in the endpoint and ops headers.
 */
#include "app/routes.h"

#include "endpoints/chat.h"
#include "endpoints/completions.h"
#include "endpoints/responses.h"
#include "ops/power.h"
#include "ops/routes_admin.h"
#include "ops/routes_engine.h"
#include "ops/routes_files.h"
#include "ops/routes_reqstat.h"
#include "ops/routes_status.h"

http::Handler make_static_handler(const StaticFile& file) {
  // The lambda copies the row's pointers, not the bytes they point to, so that data must stay
  // valid as long as the handler can run.
  return [file](const http::Request&, http::Response* res, http::Stream*) {
    res->content_type = file.mime;
    res->headers.emplace_back("Cache-Control", "no-store");
    // Copies exactly len bytes on every request, so embedded zero bytes survive.
    res->body.assign(reinterpret_cast<const char*>(file.data), file.len);
  };
}

void register_api_routes(http::Server& server) {
  // The API rows in their fixed order.
  server.add_route("GET", "/v1/models", handle_models);
  server.add_route("GET", "/health", handle_health);
  server.add_route("GET", "/memory", handle_memory);
  server.add_route("GET", "/power", handle_power);
  server.add_route("GET", "/cache", handle_cache);
  server.add_route("GET", "/reqstat/summary", handle_reqstat_summary);
  server.add_route("GET", "/reqstat/tail", handle_reqstat_tail);
  server.add_route("GET", "/reqstat/page", handle_reqstat_page);
  server.add_route("GET", "/admin/overrides", handle_admin_overrides_get);
  // The same path with GET and POST is two separate routes, as for /admin/overrides and
  // /admin/config.
  server.add_route("POST", "/admin/overrides", handle_admin_overrides_post);
  server.add_route("GET", "/admin/config", handle_admin_config_get);
  server.add_route("POST", "/admin/config", handle_admin_config_post);
  server.add_route("GET", "/admin/files", handle_admin_files);
  server.add_route("GET", "/admin/engine/status", handle_admin_engine_status);
  server.add_route("POST", "/admin/engine/start", handle_admin_engine_start);
  server.add_route("POST", "/admin/engine/stop", handle_admin_engine_stop);
  server.add_route("POST", "/v1/completions", handle_completions);
  server.add_route("POST", "/v1/chat/completions", handle_chat);
  server.add_route("POST", "/v1/responses", handle_responses);
}
