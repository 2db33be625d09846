#pragma once
// Hand-over from start-up to the tray application.
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "http/server.h"

struct TrayContext {
  int32_t port = 0;
  std::string host;
  std::string api_log_path;
  std::function<std::map<std::string, std::string>()> config_snapshot;
  std::function<std::pair<std::string, int>()> engine_address;
};

// Runs the tray for `server` (already listening, routes registered). Returns
// only when the tray cannot start.
int run_tray(http::Server& server, const TrayContext& ctx);
