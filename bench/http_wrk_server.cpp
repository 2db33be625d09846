// A server answering GET /json with a small JSON body, for load tools
// (bench/http_load.sh). Usage: bench_http_wrk_server [host:port]
#include <cstdio>
#include <string>

#include "http/server.h"

int main(int argc, char** argv) {
  platform::net_init();
  http::Server server;
  std::string err;
  if (!server.listen(argc > 1 ? argv[1] : "127.0.0.1:0", &err)) {
    std::fprintf(stderr, "listen: %s\n", err.c_str());
    return 1;
  }
  server.add_route("GET", "/json", [](const http::Request&, http::Response* res, http::Stream*) {
    res->body = R"({"object":"list","data":[{"id":"corvel-chat","object":"model","owned_by":"local"}]})";
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  server.run();
  return 0;
}
