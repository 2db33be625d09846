#pragma once
// A bare TCP peer on 127.0.0.1 for tests that need byte-exact control of what
// the client receives (how lines are cut into receives, what follows them).
#include <chrono>
#include <string>
#include <thread>

#include "platform/net.h"

class RawPeer {
 public:
  RawPeer() {
    platform::net_init();
    listener_ = platform::tcp_socket();
    uint32_t lo = 0;
    platform::parse_ipv4("127.0.0.1", &lo);
    platform::set_reuse_addr(listener_);
    // Port 0 lets the OS pick a free port, which local_port reads back for addr().
    platform::bind_ipv4(listener_, lo, 0);
    platform::listen_socket(listener_, 8);
    port_ = platform::local_port(listener_);
  }
  ~RawPeer() {
    close_conn();
    platform::close_socket(listener_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool accept(int timeout_ms = 2000) {
    if (platform::poll_socket(listener_, true, false, timeout_ms) <= 0) return false;
    conn_ = platform::accept_socket(listener_, nullptr);
    // Disabling Nagle makes each send leave at once, so the client sees exactly the chunking the
    // test wrote.
    if (conn_ != platform::kInvalidSocket) platform::set_nodelay(conn_, true);
    return conn_ != platform::kInvalidSocket;
  }
  void send(const std::string& bytes) { platform::send_all(conn_, bytes.data(), bytes.size()); }
  // Reads until `n` bytes arrived or `timeout_ms` passed.
  std::string recv(size_t n, int timeout_ms = 2000) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      // Short 20 ms polls let the loop recheck the deadline. A recv_some result of zero or less
      // (peer closed or error) ends the read early with whatever arrived.
      if (platform::poll_socket(conn_, true, false, 20) <= 0) continue;
      long k = platform::recv_some(conn_, buf, std::min(sizeof buf, n - out.size()));
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  // Reads one line (with its "\n").
  std::string recv_line(int timeout_ms = 2000) {
    std::string out;
    while (out.empty() || out.back() != '\n') {
      // Reading one byte at a time never consumes bytes past the newline, which leaves them for
      // the next call. Each byte gets the full timeout again, and an empty read returns the
      // partial line.
      std::string c = recv(1, timeout_ms);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
  void close_conn() {
    if (conn_ != platform::kInvalidSocket) platform::close_socket(conn_);
    conn_ = platform::kInvalidSocket;
  }

 private:
  platform::socket_t listener_ = platform::kInvalidSocket;
  platform::socket_t conn_ = platform::kInvalidSocket;
  int port_ = 0;
};
