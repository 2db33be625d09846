/*
 * Implements the platform socket calls on Winsock for IPv4 TCP: create, bind, listen, accept,
 * connect, send, receive and poll. net_init must succeed before any other call, since Winsock
 * needs its one-time startup. Each socket made here is marked non-inheritable, so child processes
 * do not hold it open. Failures return -1, false or kInvalidSocket and leave the Winsock error for
 * last_error and error_text; addresses travel as network-order 32-bit values and ports in host
 * order.
 */
#include "platform/net.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/win32/wide.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace platform {
namespace {

void no_inherit(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

std::string peer_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, const_cast<in_addr*>(&a.sin_addr), ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Winsock lengths are int, so a 3 GiB request is cut to 0x7fffffff bytes; callers that must move
// everything loop on the rest.
int send_chunk(std::size_t len) { return len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len); }

sockaddr_in ipv4_endpoint(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Stored as given, so addr must already be in network order, as parse_ipv4 yields it; only the
  // port is converted.
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  return a;
}

}  // namespace

bool net_init() {
  static std::once_flag once;
  static bool ok = false;
  // Startup runs once per process; later calls return its first result, failure included.
  std::call_once(once, [] {
    WSADATA wsa;
    ok = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  });
  return ok;
}

int last_error() { return WSAGetLastError(); }

std::string error_text(int code) {
  wchar_t buf[1024] = {0};
  // Trailing line breaks and spaces of the system text are trimmed; a code with no system text
  // comes back as "error N".
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf / sizeof buf[0], nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) buf[--n] = 0;
  if (n == 0) return "error " + std::to_string(code);
  return from_wide(buf, n);
}

socket_t tcp_socket() {
  SOCKET s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // If the socket cannot be made with the no-inherit flag, it is made without it; no_inherit then
  // clears inheritance either way.
  if (s == INVALID_SOCKET) s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s != INVALID_SOCKET) no_inherit(s);
  return s;
}

void close_socket(socket_t s) {
  if (s != kInvalidSocket) closesocket(s);
}

bool shutdown_socket(socket_t s) { return shutdown(s, SD_BOTH) == 0; }

bool shutdown_send(socket_t s) { return shutdown(s, SD_SEND) == 0; }

// shutdown does not wake accept on a listener here; closing it does.
bool interrupt_accept(socket_t s) {
  closesocket(s);
  return true;
}

bool set_reuse_addr(socket_t s) {
  BOOL on = TRUE;
  // SO_EXCLUSIVEADDRUSE keeps any other socket from binding the same address and port while this
  // one holds it.
  return setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool set_nodelay(socket_t s, bool on) {
  BOOL v = on ? TRUE : FALSE;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool set_timeouts(socket_t s, int recv_ms, int send_ms) {
  // Milliseconds; 0 leaves that direction without a timeout.
  DWORD r = static_cast<DWORD>(recv_ms), w = static_cast<DWORD>(send_ms);
  bool ok = setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r) == 0;
  ok = setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w), sizeof w) == 0 && ok;
  return ok;
}

bool set_nonblocking(socket_t s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &mode) == 0;
}

namespace {
// One Winsock call with the socket non-blocking (Winsock has no per-call
// flag for it), then blocking again; -1 with the call's own error on failure.
template <class Call>
long without_waiting(socket_t s, Call call) {
  set_nonblocking(s, true);
  int n = call();
  // The error is saved before the mode is restored, because that call can overwrite it; it is put
  // back for the caller.
  int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  set_nonblocking(s, false);
  if (n != SOCKET_ERROR) return n;
  WSASetLastError(err);
  return -1;
}
}  // namespace

bool parse_ipv4(const std::string& text, std::uint32_t* addr) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

bool bind_ipv4(socket_t s, std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a = ipv4_endpoint(addr, port);
  return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool listen_socket(socket_t s, int backlog) { return listen(s, backlog) == 0; }

int local_port(socket_t s) {
  sockaddr_in a{};
  int len = sizeof a;
  // After a bind to port 0 this reads the port the system chose; -1 when the socket has no local
  // name.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

socket_t accept_socket(socket_t listener, std::string* peer) {
  sockaddr_in a{};
  int len = sizeof a;
  SOCKET c = accept(listener, reinterpret_cast<sockaddr*>(&a), &len);
  if (c == INVALID_SOCKET) return kInvalidSocket;
  no_inherit(c);
  if (peer) *peer = peer_text(a);
  return c;
}

long send_some(socket_t s, const void* data, std::size_t len) {
  int n = send(s, static_cast<const char*>(data), send_chunk(len), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long send_nowait(socket_t s, const void* data, std::size_t len) {
  // Returns -1 with WSAEWOULDBLOCK at once when the send buffer is full, instead of waiting.
  return without_waiting(s, [&] { return send(s, static_cast<const char*>(data), send_chunk(len), 0); });
}

bool send_all(socket_t s, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // Each pass sends at most 0x7fffffff bytes and advances by what was taken; an interrupted send
    // is retried.
    int n = send(s, p, send_chunk(len), 0);
    if (n > 0) {
      p += n;
      len -= static_cast<std::size_t>(n);
    } else if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) {
      continue;
    } else {
      // A send that took 0 bytes cannot advance, so it is reported as a reset connection.
      if (n == 0) WSASetLastError(WSAECONNRESET);
      return false;
    }
  }
  return true;
}

long recv_some(socket_t s, void* buf, std::size_t len) {
  // 0 means the peer closed its side; -1 an error.
  int n = recv(s, static_cast<char*>(buf), send_chunk(len), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long peek(socket_t s, void* buf, std::size_t len) {
  // MSG_PEEK leaves the data queued, so the next recv_some reads the same bytes.
  int n = recv(s, static_cast<char*>(buf), send_chunk(len), MSG_PEEK);
  return n == SOCKET_ERROR ? -1 : n;
}

long peek_nowait(socket_t s, void* buf, std::size_t len) {
  return without_waiting(s, [&] { return recv(s, static_cast<char*>(buf), send_chunk(len), MSG_PEEK); });
}

int connect_ipv4(socket_t s, std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a = ipv4_endpoint(addr, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  // On a non-blocking socket this gives WSAEWOULDBLOCK; the caller then waits with poll_socket for
  // writing and reads the outcome with pending_error.
  return WSAGetLastError();
}

int pending_error(socket_t s) {
  int so = 0;
  int sl = sizeof so;
  // -1 when the option cannot be read, otherwise the socket's pending error, 0 for none.
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &sl) != 0) return -1;
  return so;
}

int poll_socket(socket_t s, bool read, bool write, int timeout_ms) {
  WSAPOLLFD pf{};
  pf.fd = s;
  pf.events = static_cast<SHORT>((read ? (POLLRDNORM | POLLRDBAND) : 0) | (write ? POLLWRNORM : 0));
  // Any negative timeout waits without limit; the result is 1 when ready, 0 on timeout, -1 on
  // error.
  int r = WSAPoll(&pf, 1, timeout_ms < 0 ? -1 : timeout_ms);
  return r == SOCKET_ERROR ? -1 : r;
}

socket_t connect_tcp(const std::string& host, const std::string& service, int timeout_ms, std::string* resolve_error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // AF_UNSPEC lets both IPv4 and IPv6 results be tried, in the order returned.
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (resolve_error) *resolve_error = error_text(rc);
    WSASetLastError(rc);
    return kInvalidSocket;
  }
  // Kept if the list holds no address to try; otherwise each failure replaces it, so the last
  // address's error is the one reported.
  int err = WSAECONNREFUSED;
  SOCKET result = INVALID_SOCKET;
  for (addrinfo* ai = list; ai && result == INVALID_SOCKET; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      err = WSAGetLastError();
      continue;
    }
    no_inherit(s);
    bool ok = false;
    // The timeout applies to each address, so three unreachable addresses can take three times
    // timeout_ms.
    if (timeout_ms > 0) {
      set_nonblocking(s, true);
      if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
        ok = true;
      } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        WSAPOLLFD pf{};
        pf.fd = s;
        pf.events = POLLWRNORM;
        int r = WSAPoll(&pf, 1, timeout_ms);
        if (r > 0) {
          int so = 0;
          int sl = sizeof so;
          // Writability alone does not mean success: SO_ERROR tells whether the connection was
          // made or refused.
          if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &sl) == 0 && so == 0) ok = true;
          else err = so ? so : WSAGetLastError();
        } else {
          err = r == 0 ? WSAETIMEDOUT : WSAGetLastError();
        }
      } else {
        err = WSAGetLastError();
      }
      set_nonblocking(s, false);
    } else {
      ok = connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0;
      if (!ok) err = WSAGetLastError();
    }
    if (ok) result = s;
    else closesocket(s);
  }
  freeaddrinfo(list);
  if (result == INVALID_SOCKET) WSASetLastError(err);
  return result;
}

}  // namespace platform
