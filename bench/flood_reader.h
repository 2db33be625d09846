#pragma once
// A minimal reader for the stand-in engine's flood replies: sends one GEN line
// and counts received lines until the request's D line. It does no parsing,
// so it measures how fast the engine side emits; benchmarks of the engine
// client and the generation run compare their rates with it.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/engine_client.h"
#include "engine/protocol.h"
#include "platform/net.h"

namespace bench_helpers {

// Token lines seen before the D line of `req.id`, or -1 on a failure.
inline int64_t raw_flood_lines(const std::string& host, int port, const EngineRequest& req) {
  platform::socket_t s = platform::connect_tcp(host, std::to_string(port), 1000, nullptr);
  if (s == platform::kInvalidSocket) return -1;
  platform::set_nodelay(s, true);
  std::string line = format_gen_line(req);
  if (!platform::send_all(s, line.data(), line.size())) {
    platform::close_socket(s);
    return -1;
  }
  const std::string done = "D " + std::to_string(req.id) + " ";
  static char buf[65536];
  int64_t lines = 0;
  std::string tail;  // start of the current line, enough to spot the D line
  bool at_start = true;
  for (;;) {
    long n = platform::recv_some(s, buf, sizeof buf);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (at_start || tail.size() < done.size()) {
        tail += buf[i];
        at_start = false;
      }
      if (buf[i] == '\n') {
        if (tail.starts_with(done)) {
          platform::close_socket(s);
          return lines;
        }
        ++lines;
        tail.clear();
        at_start = true;
      }
    }
  }
  platform::close_socket(s);
  return -1;
}

}  // namespace bench_helpers
