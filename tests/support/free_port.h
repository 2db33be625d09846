#pragma once
// A loopback port nothing listens on: bound once, then released.
#include <cstdint>

#include "platform/net.h"

inline int free_port() {
  platform::net_init();
  platform::socket_t s = platform::tcp_socket();
  std::uint32_t lo = 0;
  platform::parse_ipv4("127.0.0.1", &lo);
  int port = platform::bind_ipv4(s, lo, 0) ? platform::local_port(s) : -1;
  platform::close_socket(s);
  return port;
}
