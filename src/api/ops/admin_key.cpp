#include "ops/admin_key.h"

#include <cstdint>

#include "app/settings.h"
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

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// host[:port] in lower case without the scheme's default port.
std::string authority_key(std::string authority, const std::string& scheme) {
  authority = lower_ascii(authority);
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
  const std::string scheme = lower_ascii(origin.substr(0, sep));
  return authority_key(origin.substr(sep + 3), scheme) == authority_key(req.header("host"), scheme);
}

bool loopback_peer(const std::string& peer) {
  std::uint32_t addr = 0;
  if (!platform::parse_ipv4(peer.substr(0, peer.rfind(':')), &addr)) return false;
  return (reinterpret_cast<const unsigned char*>(&addr)[0]) == 127;  // network order: first octet
}

}  // namespace

bool check_admin_key(const http::Request& req) {
  if (!origin_allowed(req)) return false;
  if (admin_key.empty()) return loopback_peer(req.remote_addr);
  if (same_text(req.header("authorization"), "Bearer " + admin_key)) return true;
  return same_text(req.header("x-admin-key"), admin_key);
}

void require_admin_key(const http::Request& req) {
  if (!check_admin_key(req))
    http::fail(401, "admin key required (Authorization: Bearer <key> or X-Admin-Key)", "invalid_request_error",
               "null");
}
