// Settings and counters of http::Server open to tests.
#pragma once

#include <cstdint>
#include <utility>

#include "http/server.h"

namespace http {

struct ServerInternal {
  // Receive/send time-out of accepted sockets.
  static void set_io_timeout_ms(Server& server, int ms) { server.io_timeout_ms_ = ms; }
  // A request head's time from its first byte.
  static void set_head_deadline_ms(Server& server, int ms) { server.limits_.head_deadline_ms = ms; }
  static void set_accept_hook(Server& server, detail::AcceptFn hook) { server.accept_hook_ = std::move(hook); }
  // Connections being served.
  static int32_t active(const Server& server) { return server.shared_->active.load(); }
};

}  // namespace http
