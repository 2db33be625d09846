#pragma once
// The HTTP/1.1 server: listening socket, accept loop, one detached thread per
// connection (at most 128 at once), routing by exact method and path.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/error.h"
#include "http/io.h"
#include "http/types.h"
#include "platform/net.h"

namespace http {

struct Route {
  std::string method;  // compared byte for byte
  std::string path;    // compared with the request's decoded path
  Handler handler;
};

inline constexpr int32_t kMaxConnections = 128;
inline constexpr int kSocketTimeoutMs = 30000;

namespace detail {
// What connection threads share with the server; it outlives the server
// while any connection still runs.
struct ServerShared {
  std::vector<Route> routes;
  std::atomic<int32_t> active{0};  // connections being served
};
// Takes the place of the accept call (tests): returns the socket, or
// kInvalidSocket with *error set to a socket error number.
using AcceptFn = std::function<platform::socket_t(platform::socket_t listener, std::string* peer, int* error)>;
}  // namespace detail

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (no ':' means the whole text is the port on 0.0.0.0)
  // and listens. On failure returns false and fills *err when given.
  bool listen(const std::string& host_port, std::string* err = nullptr);
  // Appends a route; of two equal routes the first wins. Call before run().
  void add_route(const std::string& method, const std::string& path, Handler handler);
  // The accept loop; returns once stop() was called or the socket is gone.
  void run();
  // Clears `running` and closes the listening socket (wakes run()).
  void stop();
  // Waits until no connection is being served; false on time-out.
  bool wait_idle(int timeout_ms);

  // The port actually bound (0 before listen).
  int32_t port() const { return port_; }
  // The routes in registration order.
  const std::vector<Route>& routes() const { return shared_->routes; }

 private:
  friend struct ServerInternal;

  std::shared_ptr<detail::ServerShared> shared_;
  std::atomic<platform::socket_t> sock_{platform::kInvalidSocket};
  int32_t port_ = 0;
  std::atomic<bool> running_{false};
  int io_timeout_ms_ = kSocketTimeoutMs;  // receive/send time-out of accepted sockets
  RequestLimits limits_;                  // of each request read
  detail::AcceptFn accept_hook_;          // replaces the accept call when set
};

// Serves one accepted connection until it ends; closes the socket.
void serve_connection(const std::vector<Route>& routes, platform::socket_t sock, const std::string& peer,
                      const RequestLimits& limits = {});

// "WSA error %d" for the calling thread's last socket error.
std::string wsa_error_text();

}  // namespace http
