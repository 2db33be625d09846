#pragma once
// The route table: one GET per embedded console file, in table order, then the
// API routes in their fixed order. Nothing else registers routes.
#include <cstddef>
#include <string>

#include "http/server.h"

// One embedded file as the generated include lays it out (url, mime, data, len).
struct StaticFile {
  const char* url;
  const char* mime;
  const unsigned char* data;
  std::size_t len;
};

// Serves one file: its type, Cache-Control: no-store and its bytes; the
// request itself is not looked at.
http::Handler make_static_handler(const StaticFile& file);

// Adds the 19 API routes in their fixed order.
void register_api_routes(http::Server& server);

// Registers `assets` (any array of rows with url, mime, data and len, such as
// the generated kStaticAssets) and then the API routes.
template <class Assets>
void register_routes(http::Server& server, const Assets& assets) {
  for (const auto& row : assets) {
    StaticFile file{row.url, row.mime, row.data, row.len};
    server.add_route("GET", file.url, make_static_handler(file));
  }
  register_api_routes(server);
}
