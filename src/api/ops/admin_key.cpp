#include "ops/admin_key.h"

#include <cstdint>

#include "base/ascii.h"
#include "config/settings.h"
#include "http/error.h"
#include "platform/net.h"

namespace {

// Only the lengths may leak: every byte is compared.
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// host[:port] in lower case without the scheme's default port.
std::string authority_key(std::string authority, const std::string& scheme) {
  authority = to_lower_ascii(authority);
  const std::string default_port = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
  if (!default_port.empty() && authority.size() > default_port.size() &&
      authority.compare(authority.size() - default_port.size(), default_port.size(), default_port) == 0)
    authority.resize(authority.size() - default_port.size());
  return authority;
}

// A browser's cross-site POST carries an Origin that is not this server.
bool origin_allowed(const http::Request& req) {
  auto it = req.headers.find("origin");
  if (it == req.headers.end()) return true;
  const std::string& origin = it->second;
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;  // "null" and anything unparsable
  const std::string scheme = to_lower_ascii(origin.substr(0, sep));
  return authority_key(origin.substr(sep + 3), scheme) == authority_key(req.header("host"), scheme);
}

// A dotted IPv4 address in 127.0.0.0/8.
bool loopback_ipv4(const std::string& text) {
  std::uint32_t addr = 0;
  if (text.find('\0') != std::string::npos || !platform::parse_ipv4(text, &addr)) return false;
  return (reinterpret_cast<const unsigned char*>(&addr)[0]) == 127;  // network order: first octet
}

bool loopback_peer(const std::string& peer) { return loopback_ipv4(peer.substr(0, peer.rfind(':'))); }

// A Host naming this machine: "localhost", 127.0.0.0/8 or "[::1]", with any
// port. A page whose name was rebound to 127.0.0.1 still sends its own name.
bool loopback_host(const std::string& header) {
  const std::string host = to_lower_ascii(header);
  size_t end = host.size();
  if (!host.empty() && host[0] == '[') {
    end = host.find(']');
    if (end == std::string::npos || host.compare(0, end + 1, "[::1]") != 0) return false;
    ++end;
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    end = colon;
  }
  if (end < host.size()) {
    if (host[end] != ':' || end + 1 == host.size()) return false;
    for (size_t i = end + 1; i < host.size(); ++i)
      if (host[i] < '0' || host[i] > '9') return false;
  }
  const std::string name = host.substr(0, end);
  return name == "localhost" || name == "[::1]" || loopback_ipv4(name);
}

}  // namespace

bool check_admin_key(const http::Request& req) {
  if (!origin_allowed(req)) return false;
  if (admin_key.empty()) return loopback_peer(req.remote_addr) && loopback_host(req.header("host"));
  if (same_text(req.header("authorization"), "Bearer " + admin_key)) return true;
  return same_text(req.header("x-admin-key"), admin_key);
}

void require_admin_key(const http::Request& req) {
  if (!check_admin_key(req))
    http::fail(401, "admin key required (Authorization: Bearer <key> or X-Admin-Key)", "invalid_request_error", "null");
}
