#include "http/types.h"

#include "http/io.h"

namespace http {

std::string Request::header(const std::string& name) const {
  auto it = headers.find(to_lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool keep_alive(const Request& req) {
  auto it = req.headers.find("connection");
  std::string c = it == req.headers.end() ? std::string() : to_lower(it->second);
  if (req.version == "HTTP/1.0") return c == "keep-alive";
  return c != "close";
}

}  // namespace http
