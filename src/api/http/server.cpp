/*
 * Runs the accept loop and each connection's request loop. run() accepts sockets, counts them in
 * the shared active counter, and hands each one to a detached thread through a heap ThreadStart
 * that the thread deletes; once kMaxConnections are active, a new socket gets a 503 and is closed
 * instead. Each thread runs serve_connection, which reads requests in turn, picks a route, runs
 * its handler with an SseStream, writes the reply and loops while the connection is kept alive.
 * stop(), run() and the destructor share the listening socket through atomic exchanges, so that
 * only one of them closes it.
 */
#include "http/server.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "http/io.h"
#include "platform/parse_int.h"

namespace http {
namespace {

// Allocated by run() and owned by the connection thread; the shared_ptr keeps the route list alive
// after the Server itself is destroyed.
struct ThreadStart {
  std::shared_ptr<detail::ServerShared> shared;
  platform::socket_t sock;
  std::string peer;
  RequestLimits limits;
};

void connection_thread(ThreadStart* start) {
  try {
    serve_connection(start->shared->routes, start->sock, start->peer, start->limits);
  } catch (...) {
    // serve_connection closes its socket and catches handler failures; this
    // only guards against allocation failures outside a request.
  }
  // Decremented only after serve_connection has returned and closed the socket, so wait_idle
  // counts the connection until then.
  start->shared->active.fetch_sub(1);
  delete start;
}

bool is_resource_error(int e) { return e == platform::kErrTooManyFiles || e == platform::kErrNoBuffers; }

// Errors after which the listening socket is gone for good.
bool is_socket_gone(int e) {
  return e == platform::kErrNotSocket || e == platform::kErrInvalid || e == platform::kErrBadHandle;
}

// Closes the socket on scope exit.
struct SocketCloser {
  platform::socket_t sock;
  ~SocketCloser() { platform::close_socket(sock); }
};

// After an error reply the client may still be sending (a large body): stop
// writing, and take in what follows for a moment so that closing does not
// reset the connection before the client has read the reply.
void linger_close(platform::socket_t sock) {
  platform::shutdown_send(sock);
  char block[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::size_t drained = 0;
  // Draining stops after 1 MiB, after 500 ms, on a poll time-out or error, or when the peer closes
  // (recv gives 0).
  while (drained < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (platform::poll_socket(sock, true, false, static_cast<int>(left.count())) <= 0) break;
    long n = platform::recv_some(sock, block, sizeof block);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string wsa_error_text() { return "WSA error " + std::to_string(platform::last_error()); }

Server::Server() : shared_(std::make_shared<detail::ServerShared>()) {}

Server::~Server() {
  // The exchange lets the destructor and the end of run() each take the socket, and only the one
  // that finds it still set closes it.
  platform::socket_t s = sock_.exchange(platform::kInvalidSocket);
  if (s != platform::kInvalidSocket) platform::close_socket(s);
}

bool Server::listen(const std::string& host_port, std::string* err) {
  std::string host = "0.0.0.0", port_text = host_port;
  std::size_t colon = host_port.rfind(':');
  if (colon != std::string::npos) {
    host = host_port.substr(0, colon);
    port_text = host_port.substr(colon + 1);
  }
  platform::socket_t s = platform::tcp_socket();
  sock_.store(s);
  if (s == platform::kInvalidSocket) {
    if (err) *err = "socket: " + wsa_error_text();
    return false;
  }
  platform::set_reuse_addr(s);
  platform::ParsedInt parsed = platform::parse_int32(port_text);
  // Text with no digits gives port 0, and the system then picks the port; local_port reports that
  // choice into port_.
  int32_t port_num = parsed.any_digits ? parsed.value : 0;
  if (port_num < 0 || port_num > 65535) {
    if (err) *err = "bad listen port: " + port_text;
    return false;
  }
  std::uint32_t addr = 0;
  if (!host.empty() && host != "0.0.0.0" && !platform::parse_ipv4(host, &addr)) {
    if (err) *err = "bad listen host: " + host;
    return false;
  }
  if (!platform::bind_ipv4(s, addr, static_cast<std::uint16_t>(port_num)) || !platform::listen_socket(s, 64)) {
    if (err) *err = "bind/listen: " + wsa_error_text();
    return false;
  }
  int bound = platform::local_port(s);
  if (bound >= 0) port_ = bound;
  return true;
}

void Server::add_route(const std::string& method, const std::string& path, Handler handler) {
  shared_->routes.push_back(Route{method, path, std::move(handler)});
}

void Server::run() {
  running_.store(true);
  bool in_burst = false;
  while (running_.load()) {
    platform::socket_t ls = sock_.load();
    if (ls == platform::kInvalidSocket) break;
    std::string peer;
    int e = 0;
    platform::socket_t c;
    if (accept_hook_) {
      c = accept_hook_(ls, &peer, &e);
    } else {
      c = platform::accept_socket(ls, &peer);
      if (c == platform::kInvalidSocket) e = platform::last_error();
    }
    if (c == platform::kInvalidSocket) {
      // A failure after stop(), or on a listener that is gone, ends the loop; an interrupted call
      // is retried at once without logging.
      if (!running_.load() || is_socket_gone(e)) break;
      if (e == platform::kErrInterrupted) continue;
      // A peer that reset before accept, or a shortage of descriptors or
      // buffers: keep serving, log once per burst, and give resources a moment.
      if (!in_burst) std::fprintf(stderr, "tavrin-api: accept failed: WSA error %d\n", e);
      in_burst = true;
      if (is_resource_error(e)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    in_burst = false;
    platform::set_nodelay(c, true);
    platform::set_timeouts(c, io_timeout_ms_, io_timeout_ms_);
    // The count is raised before the check and lowered again on refusal, so the test and the
    // increment are one atomic step: with 128 active, the next connection sees before == 128 and
    // is refused.
    int32_t before = shared_->active.fetch_add(1);
    if (before < kMaxConnections) {
      auto* start = new ThreadStart{shared_, c, std::move(peer), limits_};
      try {
        std::thread(connection_thread, start).detach();
      } catch (const std::system_error&) {
        shared_->active.fetch_sub(1);
        platform::close_socket(c);
        delete start;
      }
    } else {
      shared_->active.fetch_sub(1);
      // The refusal is written for a shaped HTTP/1.1 request carrying "connection: close", since
      // no request has been read from this socket.
      Request req;
      req.version = "HTTP/1.1";
      req.headers["connection"] = "close";
      Response res;
      res.status = 503;
      res.body = error_body("server connection limit reached", "server_error", "server_error");
      write_response(c, req, res);
      platform::close_socket(c);
    }
  }
  // The loop owns the socket from here: stop() only woke it (POSIX), or
  // already closed and cleared it (Windows).
  platform::socket_t s = sock_.exchange(platform::kInvalidSocket);
  if (s != platform::kInvalidSocket) platform::close_socket(s);
}

void Server::stop() {
  running_.store(false);
  platform::socket_t s = sock_.load();
  if (s == platform::kInvalidSocket) return;
  // sock_ is cleared only when interrupt_accept reports that the socket was closed, and
  // compare_exchange leaves it alone if run() has already taken it.
  if (platform::interrupt_accept(s)) sock_.compare_exchange_strong(s, platform::kInvalidSocket);
}

bool Server::wait_idle(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Polls the shared counter every 2 ms; with a time-out of 0 or less it returns false at once
  // unless no connection is active.
  while (shared_->active.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void serve_connection(const std::vector<Route>& routes, platform::socket_t sock, const std::string& peer,
                      const RequestLimits& limits) {
  // The socket is closed on every way out of this function, including after a handler throws.
  SocketCloser closer{sock};
  std::string buf;
  while (true) {
    ReadResult read = read_request(sock, buf, limits);
    if (!read.ok) {
      // A peer that closed before sending a byte of a new request ends the loop quietly; any other
      // read failure gets a 400 or 413 reply, and the connection then closes.
      if (read.error == "eof") return;
      Request shaped;
      shaped.version = "HTTP/1.1";
      shaped.headers["connection"] = "close";
      Response res;
      res.status = read.status;
      res.body = error_body(read.status == 413 ? "Payload Too Large" : "Bad Request", "invalid_request_error", "null");
      // linger_close runs only when the error reply was sent in full.
      if (write_response(sock, shaped, res)) linger_close(sock);
      return;
    }
    Request& req = read.request;
    req.remote_addr = peer;

    const Route* match = nullptr;
    bool path_known = false;
    // The first route with the same path and method wins; a path that matches only under other
    // methods gives 405, and no path match at all gives 404.
    for (const Route& r : routes) {
      if (r.path != req.path) continue;
      path_known = true;
      if (r.method == req.method) {
        match = &r;
        break;
      }
    }

    Response res;
    // The stream keeps a reference to res.headers, so headers a handler sets before its first
    // stream write go out with the stream head.
    SseStream stream(sock, keep_alive(req), req.headers, res.headers);

    auto send_error = [&](int32_t st, const std::string& message, const std::string& type,
                          const std::string& code) -> bool {
      // Before the stream head has gone out, the error replaces the whole response as a plain JSON
      // reply; after it, the error is sent as one more event followed by the closing chunk.
      if (!stream.started()) {
        res.streaming = false;
        res.status = st;
        res.body = error_body(message, type, code);
        return write_response(sock, req, res);
      }
      stream.send_event(error_body(message, type, code));
      if (stream.failed()) return false;
      return stream.finish();
    };

    bool ok = false;
    try {
      if (match) {
        match->handler(req, &res, &stream);
      } else if (path_known) {
        res.status = 405;
        res.body = error_body("Method Not Allowed", "invalid_request_error", "null");
      } else {
        res.status = 404;
        res.body = error_body("Not Found", "not_found_error", "null");
      }
      if (res.streaming) {
        // A streaming handler that wrote nothing still gets the head and the closing chunk; a
        // stream that already failed ends the connection.
        ok = !stream.failed() && (stream.started() || stream.send_headers()) && stream.finish();
      } else {
        ok = write_response(sock, req, res);
      }
    } catch (const Error& e) {
      ok = send_error(e.status, e.message, e.type, e.code);
    } catch (const std::exception& x) {
      ok = send_error(500, std::string("internal error: ") + x.what(), "server_error", "server_error");
    } catch (...) {
      ok = send_error(500, "internal error: unknown exception", "server_error", "server_error");
    }
    // A failed write, or a request without keep-alive, ends the loop; otherwise the next request
    // is read from buf, which keeps any bytes received past this one.
    if (!ok || !keep_alive(req)) return;
  }
}

}  // namespace http
