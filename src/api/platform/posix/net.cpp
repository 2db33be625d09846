/*
 * Wraps BSD sockets behind the platform socket calls and reports errors in Winsock numbering.
 * last_error maps errno through kErrMap, and error_text maps a code back, so callers test one set
 * of codes. Sockets are IPv4 TCP except in connect_tcp, which tries every address getaddrinfo
 * returns. Send calls pass MSG_NOSIGNAL, so a closed peer gives an error rather than SIGPIPE. New
 * descriptors are created close-on-exec.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// One pairing of an errno value with the Winsock code it is reported as.
struct ErrMap {
  int posix;
  int wsa;
};

// errno values and their Winsock counterparts.
constexpr ErrMap kErrMap[] = {
    {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},       {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},       {ENFILE, 10024},       {EAGAIN, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},     {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},   {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},     {ENETUNREACH, 10051},  {ENETRESET, 10052},    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10054},        {ENOBUFS, 10055},      {ENOMEM, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},     {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, 10035},
#endif
};

// Linear search for this errno; an unlisted value passes through unchanged. Several errno values
// share one code (EPIPE and ECONNRESET both give 10054), so the mapping loses detail.
int to_wsa(int e) {
  for (const auto& m : kErrMap)
    if (m.posix == e) return m.wsa;
  return e;
}

// The reverse lookup takes the first pair listing the code, so 10054 comes back as ECONNRESET,
// never EPIPE. Unlisted codes pass through.
int to_posix(int code) {
  for (const auto& m : kErrMap)
    if (m.wsa == code) return m.posix;
  return code;
}

bool set_int_opt(socket_t s, int level, int name, int value) {
  return ::setsockopt(s, level, name, &value, sizeof value) == 0;
}

std::string peer_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// addr is taken as already in network byte order, as parse_ipv4 stores it; only the port is
// converted with htons.
sockaddr_in ipv4_endpoint(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  return a;
}

}  // namespace

bool net_init() { return true; }

// Reads errno, so it must be called before anything else can change it.
int last_error() { return to_wsa(errno); }

std::string error_text(int code) {
  char buf[256];
  int e = to_posix(code);
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(e, buf, sizeof buf);
  // A null result falls back to "error " and the code, e.g. "error 10054".
  return s ? std::string(s) : std::string("error ") + std::to_string(code);
}

socket_t tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

void close_socket(socket_t s) {
  if (s != kInvalidSocket) ::close(s);
}

bool shutdown_socket(socket_t s) { return ::shutdown(s, SHUT_RDWR) == 0; }

bool shutdown_send(socket_t s) { return ::shutdown(s, SHUT_WR) == 0; }

// Shutting a listener down makes a blocked accept fail with EINVAL; the
// descriptor stays valid, so it cannot be reused under the accepting thread.
bool interrupt_accept(socket_t s) {
  ::shutdown(s, SHUT_RDWR);
  // Always false. The listener is only shut down, not closed, so the caller still owns the
  // descriptor and must close it.
  return false;
}

bool set_reuse_addr(socket_t s) { return set_int_opt(s, SOL_SOCKET, SO_REUSEADDR, 1); }

bool set_nodelay(socket_t s, bool on) { return set_int_opt(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool set_timeouts(socket_t s, int recv_ms, int send_ms) {
  // Milliseconds are split into seconds and microseconds, e.g. 2500 gives {2, 500000}. A value of
  // 0 leaves the timeout off.
  timeval r{recv_ms / 1000, (recv_ms % 1000) * 1000};
  timeval w{send_ms / 1000, (send_ms % 1000) * 1000};
  bool ok = ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0;
  // The send option is set even when the receive option failed, and the result is false if either
  // failed.
  ok = ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0 && ok;
  return ok;
}

bool set_nonblocking(socket_t s, bool on) {
  // The current flags are read first, so only O_NONBLOCK changes.
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

bool parse_ipv4(const std::string& text, std::uint32_t* addr) {
  in_addr a{};
  // inet_pton returns 0 for malformed text, so "1.2.3" fails. The address is stored in network
  // byte order, ready for bind_ipv4 and connect_ipv4.
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

bool bind_ipv4(socket_t s, std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a = ipv4_endpoint(addr, port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool listen_socket(socket_t s, int backlog) { return ::listen(s, backlog) == 0; }

int local_port(socket_t s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Returns -1 when the address cannot be read. Otherwise the port is in host order, so a socket
  // bound to port 0 reports the port the system chose.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

socket_t accept_socket(socket_t listener, std::string* peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // accept4 sets close-on-exec atomically with the accept, so a child started at the same moment
  // does not inherit the connection. On failure errno is left for last_error.
  int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (c < 0) return kInvalidSocket;
  if (peer) *peer = peer_text(a);
  return c;
}

long send_some(socket_t s, const void* data, std::size_t len) {
  // Returns the count sent, which may be less than len, or -1 with errno set.
  return static_cast<long>(::send(s, data, len, MSG_NOSIGNAL));
}

long send_nowait(socket_t s, const void* data, std::size_t len) {
  // MSG_DONTWAIT makes only this call non-blocking and leaves the socket's mode alone.
  return static_cast<long>(::send(s, data, len, MSG_NOSIGNAL | MSG_DONTWAIT));
}

bool send_all(socket_t s, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::send(s, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A send that returns 0 would otherwise repeat without progress. It is reported as a reset
      // connection, so last_error gives 10054.
      if (n == 0) errno = ECONNRESET;
      return false;
    }
  }
  return true;
}

long recv_some(socket_t s, void* buf, std::size_t len) { return static_cast<long>(::recv(s, buf, len, 0)); }

// MSG_PEEK leaves the bytes queued for the next recv.
long peek(socket_t s, void* buf, std::size_t len) { return static_cast<long>(::recv(s, buf, len, MSG_PEEK)); }

long peek_nowait(socket_t s, void* buf, std::size_t len) {
  return static_cast<long>(::recv(s, buf, len, MSG_PEEK | MSG_DONTWAIT));
}

int connect_ipv4(socket_t s, std::uint32_t addr, std::uint16_t port) {
  sockaddr_in a = ipv4_endpoint(addr, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  // A non-blocking connect that has started reports kErrWouldBlock. Its outcome is read later
  // through poll_socket and pending_error.
  return errno == EINPROGRESS ? kErrWouldBlock : to_wsa(errno);
}

int pending_error(socket_t s) {
  int so = 0;
  socklen_t sl = sizeof so;
  // Gives -1 when the option cannot be read, otherwise the stored socket error in Winsock
  // numbering, or 0 for none. Reading SO_ERROR clears it.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so, &sl) != 0) return -1;
  return so == 0 ? 0 : to_wsa(so);
}

int poll_socket(socket_t s, bool read, bool write, int timeout_ms) {
  // A read wait also wakes for urgent data (POLLPRI). The call returns 1 when ready, 0 on timeout
  // and -1 on error, and any negative timeout waits without limit.
  pollfd pf{s, static_cast<short>((read ? POLLIN | POLLPRI : 0) | (write ? POLLOUT : 0)), 0};
  int r = ::poll(&pf, 1, timeout_ms < 0 ? -1 : timeout_ms);
  return r < 0 ? -1 : r;
}

// Tries each resolved address in turn until one connects, and leaves the error of the last failed
// attempt in errno.
socket_t connect_tcp(const std::string& host, const std::string& service, int timeout_ms, std::string* resolve_error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM keeps its detail in errno, so it is read before errno is overwritten.
    // EHOSTUNREACH then lets last_error give a socket code.
    if (resolve_error) *resolve_error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    errno = EHOSTUNREACH;
    return kInvalidSocket;
  }
  // The error left when no attempt records another.
  int err = ECONNREFUSED;
  socket_t result = kInvalidSocket;
  for (addrinfo* ai = list; ai && result == kInvalidSocket; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    bool ok = false;
    // With a timeout, connect runs non-blocking and is bounded by poll. Each address gets the full
    // timeout_ms, so two addresses can wait up to twice it.
    if (timeout_ms > 0) {
      set_nonblocking(s, true);
      if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
        ok = true;
      } else if (errno == EINPROGRESS) {
        pollfd pf{s, POLLOUT, 0};
        // An interrupted poll restarts with the full timeout again.
        int r;
        do {
          r = ::poll(&pf, 1, timeout_ms);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
          int so = 0;
          socklen_t sl = sizeof so;
          // A writable socket has finished connecting, and SO_ERROR tells success from failure
          // such as ECONNREFUSED.
          if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so, &sl) == 0 && so == 0) ok = true;
          else err = so ? so : errno;
        } else {
          err = r == 0 ? ETIMEDOUT : errno;
        }
      } else {
        err = errno;
      }
      // The connected socket is made blocking again, matching the path without a timeout.
      if (ok) set_nonblocking(s, false);
    } else {
      int r;
      do {
        r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
      } while (r < 0 && errno == EINTR);
      ok = r == 0;
      if (!ok) err = errno;
    }
    // Failed sockets are closed here. Only the connected one is returned, and the caller owns it.
    if (ok) result = s;
    else ::close(s);
  }
  ::freeaddrinfo(list);
  // errno is set again after close and freeaddrinfo, which may have changed it.
  if (result == kInvalidSocket) errno = err;
  return result;
}

}  // namespace platform
