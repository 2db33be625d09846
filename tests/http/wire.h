#pragma once
// A server on a loopback port run on its own thread, and a raw socket client
// that sees the exact bytes on the wire.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"
#include "http/server_internal.h"
#include "platform/net.h"

namespace wire {

inline bool wait_for(const std::function<bool()>& pred, int timeout_ms = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TestServer {
 public:
  explicit TestServer(const std::function<void(http::Server&)>& add_routes, int io_timeout_ms = 5000,
                      int head_deadline_ms = http::kHeadDeadlineMs) {
    platform::net_init();
    http::ServerInternal::set_io_timeout_ms(server, io_timeout_ms);
    http::ServerInternal::set_head_deadline_ms(server, head_deadline_ms);
    std::string err;
    listening = server.listen("127.0.0.1:0", &err);
    EXPECT_TRUE(listening) << err;
    add_routes(server);
    if (listening) thread = std::thread([this] { server.run(); });
  }
  ~TestServer() {
    server.stop();
    if (thread.joinable()) thread.join();
    server.wait_idle(10000);
  }
  int port() const { return server.port(); }

  http::Server server;
  bool listening = false;
  std::thread thread;
};

class Client {
 public:
  explicit Client(int port) {
    sock = platform::connect_tcp("127.0.0.1", std::to_string(port), 5000, nullptr);
    EXPECT_NE(sock, platform::kInvalidSocket) << "connect: " << platform::last_error();
    if (sock != platform::kInvalidSocket) platform::set_timeouts(sock, 10000, 10000);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return sock != platform::kInvalidSocket; }
  void close() {
    platform::close_socket(sock);
    sock = platform::kInvalidSocket;
  }
  bool send(const std::string& bytes) { return platform::send_all(sock, bytes.data(), bytes.size()); }
  void finish_sending() { platform::shutdown_send(sock); }

  // Everything up to the peer's close (or a receive error / time-out).
  std::string read_all() {
    std::string out = std::move(pending);
    pending.clear();
    char block[65536];
    while (true) {
      long n = platform::recv_some(sock, block, sizeof block);
      if (n <= 0) break;
      out.append(block, static_cast<size_t>(n));
    }
    return out;
  }

  // True when the peer has closed (a receive gives 0 or fails), with nothing pending.
  bool closed_by_peer() {
    if (!pending.empty()) return false;
    char c;
    long n = platform::recv_some(sock, &c, 1);
    if (n > 0) pending.push_back(c);
    return n <= 0;
  }

  // One reply: head, then a Content-Length body or a chunked body up to and
  // including its closing chunk. Returns the raw bytes; "" when the
  // connection ended first.
  std::string read_response() {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return "";
    std::size_t pos = head_end + 4;
    std::string head_lower = pending.substr(0, pos);
    for (char& c : head_lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (head_lower.find("transfer-encoding: chunked") != std::string::npos) {
      while (true) {
        std::size_t eol;
        while ((eol = pending.find("\r\n", pos)) == std::string::npos)
          if (!fill()) return "";
        std::size_t size = std::stoul(pending.substr(pos, eol - pos), nullptr, 16);
        std::size_t end = eol + 2 + size + 2;
        while (pending.size() < end)
          if (!fill()) return "";
        pos = end;
        if (size == 0) break;
      }
    } else {
      std::size_t cl = head_lower.find("content-length: ");
      std::size_t len = cl == std::string::npos ? 0 : std::stoul(head_lower.substr(cl + 16));
      while (pending.size() < pos + len)
        if (!fill()) return "";
      pos += len;
    }
    std::string out = pending.substr(0, pos);
    pending.erase(0, pos);
    return out;
  }

  platform::socket_t sock = platform::kInvalidSocket;
  std::string pending;

 private:
  bool fill() {
    char block[65536];
    long n = platform::recv_some(sock, block, sizeof block);
    if (n <= 0) return false;
    pending.append(block, static_cast<size_t>(n));
    return true;
  }
};

// Body of a reply (after the blank line).
inline std::string body_of(const std::string& reply) {
  std::size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

}  // namespace wire
