/*
 * Finds request headers by lower-cased name and decides from the version and the Connection header
 * whether the connection stays open.
 */
#include "http/types.h"

#include "base/ascii.h"

namespace http {

std::string Request::header(const std::string& name) const {
  auto it = headers.find(to_lower_ascii(name));
  return it == headers.end() ? std::string() : it->second;
}

bool keep_alive(const Request& req) {
  auto it = req.headers.find("connection");
  std::string c = it == req.headers.end() ? std::string() : to_lower_ascii(it->second);
  // HTTP/1.0 stays open only with "Keep-Alive"; HTTP/1.1 with no Connection header stays open.
  if (req.version == "HTTP/1.0") return c == "keep-alive";
  return c != "close";
}

}  // namespace http
