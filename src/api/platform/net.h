#pragma once
// TCP sockets for the server and the engine link. Error numbers are the
// Winsock ones on every platform (POSIX errno values are mapped), so texts
// such as "WSA error 10061" read the same in both builds.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

#if defined(_WIN32)
using socket_t = std::uintptr_t;  // SOCKET
inline constexpr socket_t kInvalidSocket = ~socket_t(0);
#else
using socket_t = int;
inline constexpr socket_t kInvalidSocket = -1;
#endif

// Error numbers returned by last_error() that callers test for.
inline constexpr int kErrInterrupted = 10004;   // WSAEINTR
inline constexpr int kErrBadHandle = 10009;     // WSAEBADF
inline constexpr int kErrInvalid = 10022;       // WSAEINVAL
inline constexpr int kErrTooManyFiles = 10024;  // WSAEMFILE
inline constexpr int kErrWouldBlock = 10035;    // WSAEWOULDBLOCK
inline constexpr int kErrNotSocket = 10038;     // WSAENOTSOCK
inline constexpr int kErrConnAborted = 10053;   // WSAECONNABORTED
inline constexpr int kErrConnReset = 10054;     // WSAECONNRESET
inline constexpr int kErrNoBuffers = 10055;     // WSAENOBUFS
inline constexpr int kErrTimedOut = 10060;      // WSAETIMEDOUT
inline constexpr int kErrRefused = 10061;       // WSAECONNREFUSED

// Starts the socket library once per process (WSAStartup 2.2 on Windows; a
// no-op elsewhere). Safe to call again. The application calls it at start-up.
bool net_init();

// Last socket error of the calling thread, as a Winsock number.
int last_error();
// Human text for a number from last_error().
std::string error_text(int code);

// IPv4 TCP socket, not inherited by child processes. kInvalidSocket on failure.
socket_t tcp_socket();
void close_socket(socket_t s);
bool shutdown_socket(socket_t s);  // both directions
bool shutdown_send(socket_t s);    // no more sends; receiving goes on
// Wakes a thread blocked in accept on listener s. Returns true when this also
// closed s (Windows); otherwise the accepting thread must close it.
bool interrupt_accept(socket_t s);

// Address reuse for a listener (SO_REUSEADDR; SO_EXCLUSIVEADDRUSE on Windows).
bool set_reuse_addr(socket_t s);
bool set_nodelay(socket_t s, bool on);
// SO_RCVTIMEO and SO_SNDTIMEO in milliseconds (0: no time-out).
bool set_timeouts(socket_t s, int recv_ms, int send_ms);
bool set_nonblocking(socket_t s, bool on);

// Dotted IPv4 text to an address in network byte order (inet_pton rules).
bool parse_ipv4(const std::string& text, std::uint32_t* addr);
// Binds to an IPv4 address (network order; 0 = any) and port (host order).
bool bind_ipv4(socket_t s, std::uint32_t addr, std::uint16_t port);
bool listen_socket(socket_t s, int backlog);
// Port the socket is bound to, or -1.
int local_port(socket_t s);
// Accepts one IPv4 connection (not inherited by children). On success *peer
// (when given) is "a.b.c.d:port". kInvalidSocket on failure (see last_error).
socket_t accept_socket(socket_t listener, std::string* peer);

// One send call (never raises SIGPIPE); bytes sent or -1.
long send_some(socket_t s, const void* data, std::size_t len);
// One send call that never waits, whatever the socket's mode: bytes sent, or
// -1 (kErrWouldBlock when the socket can take nothing now).
long send_nowait(socket_t s, const void* data, std::size_t len);
// Sends every byte, repeating interrupted calls; false on any other failure
// (including the socket's own send time-out).
bool send_all(socket_t s, const void* data, std::size_t len);
// One receive call: bytes received, 0 when the peer closed, -1 on failure.
long recv_some(socket_t s, void* buf, std::size_t len);
// Peeks without consuming, blocking as the socket is set up to.
long peek(socket_t s, void* buf, std::size_t len);
// Peeks without consuming and without waiting (kErrWouldBlock when empty).
long peek_nowait(socket_t s, void* buf, std::size_t len);
// True when a peek without waiting shows the peer closed the connection (zero
// bytes) or the socket failed; false while it is open, bytes waiting or not.
inline bool peer_closed(socket_t s) {
  char c;
  long n = peek_nowait(s, &c, 1);
  if (n >= 0) return n == 0;
  int e = last_error();
  return e != kErrWouldBlock && e != kErrInterrupted;
}

// Starts a connect to an IPv4 address (network order) and port (host order).
// 0 when connected; otherwise the Winsock error number, kErrWouldBlock while
// a connect on a non-blocking socket is still under way.
int connect_ipv4(socket_t s, std::uint32_t addr, std::uint16_t port);
// The socket's pending error (SO_ERROR) as a Winsock number: 0 for none, -1
// when it cannot be read.
int pending_error(socket_t s);

// Waits until the socket is readable and/or writable (errors and hang-ups
// count as ready). >0 ready, 0 time-out, -1 failure. timeout_ms < 0 waits forever.
int poll_socket(socket_t s, bool read, bool write, int timeout_ms);

// Resolves host and service (any family, stream sockets) and connects to the
// first address that accepts. timeout_ms > 0 bounds each attempt; otherwise a
// plain blocking connect. Returns the connected socket (TCP_NODELAY not set)
// or kInvalidSocket. When resolution fails, *resolve_error (when given) gets
// the resolver's text; otherwise last_error() holds the connect error.
socket_t connect_tcp(const std::string& host, const std::string& service, int timeout_ms, std::string* resolve_error);

}  // namespace platform
