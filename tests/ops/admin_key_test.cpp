// The admin-key guard: key forms, the loopback rule without a key, the
// Origin check, and one guarded route over HTTP.
#include <gtest/gtest.h>

#include "config/settings.h"
#include "http/json_body.h"
#include "http/wire.h"
#include "ops/admin_key.h"

namespace {

// Sets the global admin_key for one scope and puts the old value back on exit. The member
// initializer runs before the constructor body, so saved holds the earlier key before it is
// overwritten.
struct KeyScope {
  std::string saved = admin_key;
  explicit KeyScope(const std::string& key) { admin_key = key; }
  ~KeyScope() { admin_key = saved; }
};

// Authorization passes only as the exact scheme "Bearer", one space and the key, matched
// case-sensitively. A matching X-Admin-Key passes even beside a wrong Authorization. An Origin,
// when present, must name the Host: the host is compared without regard to case, and a missing
// port is read as 80 for http and 443 for https. Without a key, any 127.x peer passes and an empty
// peer fails.
TEST(AdminKey, Table) {
  const std::string lo = "127.0.0.1:50000", lan = "192.168.1.20:50000";
  struct Case {
    const char* key;
    std::string peer;
    std::map<std::string, std::string> headers;
    bool pass;
  } cases[] = {
      // No key: loopback peers only, whatever the key headers say.
      {"", lo, {{"host", "127.0.0.1:8731"}}, true},
      {"", "127.200.3.4:1", {{"host", "127.0.0.1:8731"}, {"authorization", "Bearer x"}, {"x-admin-key", "y"}}, true},
      {"", lan, {{"host", "127.0.0.1:8731"}}, false},
      {"", lan, {{"host", "127.0.0.1:8731"}, {"x-admin-key", ""}}, false},
      {"", "", {{"host", "127.0.0.1:8731"}}, false},
      // With a key the peer does not matter.
      {"s3cret", lan, {{"authorization", "Bearer s3cret"}}, true},
      {"s3cret", lo, {}, false},
      {"s3cret", lo, {{"authorization", "bearer s3cret"}}, false},
      {"s3cret", lo, {{"authorization", "Bearer  s3cret"}}, false},
      {"s3cret", lo, {{"authorization", "s3cret"}}, false},
      {"s3cret", lo, {{"authorization", "Bearer s3cre"}}, false},
      {"s3cret", lo, {{"authorization", "Bearer s3creT"}}, false},
      {"s3cret", lan, {{"x-admin-key", "s3cret"}}, true},
      {"s3cret", lo, {{"x-admin-key", ""}}, false},
      {"s3cret", lo, {{"authorization", "Bearer wrong"}, {"x-admin-key", "s3cret"}}, true},
      // Origin must name the Host, even with the right key.
      {"s3cret",
       lo,
       {{"x-admin-key", "s3cret"}, {"host", "localhost:8731"}, {"origin", "http://localhost:8731"}},
       true},
      {"s3cret",
       lo,
       {{"x-admin-key", "s3cret"}, {"host", "LocalHost:8731"}, {"origin", "http://localhost:8731"}},
       true},
      {"s3cret", lo, {{"x-admin-key", "s3cret"}, {"host", "pc.lan"}, {"origin", "http://pc.lan:80"}}, true},
      {"s3cret", lo, {{"x-admin-key", "s3cret"}, {"host", "pc.lan:443"}, {"origin", "https://pc.lan"}}, true},
      {"s3cret", lo, {{"x-admin-key", "s3cret"}, {"host", "pc.lan:443"}, {"origin", "http://pc.lan"}}, false},
      {"s3cret", lo, {{"x-admin-key", "s3cret"}, {"host", "localhost:8731"}, {"origin", "http://evil.example"}}, false},
      {"s3cret",
       lo,
       {{"x-admin-key", "s3cret"}, {"host", "localhost:8731"}, {"origin", "http://localhost:8732"}},
       false},
      {"s3cret", lo, {{"x-admin-key", "s3cret"}, {"host", "localhost:8731"}, {"origin", "null"}}, false},
      {"", lo, {{"host", "127.0.0.1:8731"}, {"origin", "http://127.0.0.1:8731"}}, true},
      {"", lo, {{"host", "127.0.0.1:8731"}, {"origin", "http://evil.example"}}, false},
      {"", lo, {{"host", "127.0.0.1:8731"}, {"origin", "null"}}, false},
  };
  // The same request shape is used for every case: a POST whose peer and headers come from the
  // table.
  for (const Case& c : cases) {
    http::Request req;
    req.method = "POST";
    req.remote_addr = c.peer;
    req.headers = c.headers;
    // Declared inside the loop, so each case's key is restored before the next case sets its own.
    KeyScope key(c.key);
    // The trace lists the key, peer and every header, so a failing row can be found in the table.
    std::string trace = std::string("key '") + c.key + "' peer " + c.peer;
    for (const auto& [name, value] : c.headers) trace += " " + name + ": " + value;
    EXPECT_EQ(check_admin_key(req), c.pass) << trace;
  }
}

// Without a key a loopback peer is not enough: a page on another site whose
// name was rebound to 127.0.0.1 sends its own name as Host.
TEST(AdminKey, HostMustBeLoopbackWithoutAKey) {
  // A null entry sends no Host header at all. Without a key that fails like a foreign name, as the
  // parallel loopback array records.
  const char* hosts[] = {"127.0.0.1:8731", "localhost:8731", "[::1]:8731", "LOCALHOST", "rebind.example:8731", nullptr};
  const bool loopback[] = {true, true, true, true, false, false};
  for (const char* key : {"", "s3cret"}) {
    for (size_t i = 0; i < std::size(hosts); ++i) {
      for (bool sends_key : {false, true}) {
        // With an empty key there is nothing to send, so that combination is skipped.
        if (sends_key && !*key) continue;
        http::Request req;
        req.method = "POST";
        req.remote_addr = "127.0.0.1:50000";
        if (hosts[i]) req.headers["host"] = hosts[i];
        if (sends_key) req.headers["x-admin-key"] = key;
        KeyScope scope(key);
        // With a key only the key counts, the Host never does.
        const bool want = *key ? sends_key : loopback[i];
        EXPECT_EQ(check_admin_key(req), want)
            << "key '" << key << "' host " << (hosts[i] ? hosts[i] : "(none)") << " sends key " << sends_key;
      }
    }
  }
}

TEST(AdminKey, LoopbackHostForms) {
  struct Case {
    std::string host;
    bool pass;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:1", true},
      {"127.0.0.1", true},
      {"127.255.3.4:65535", true},
      {"[::1]", true},
      {"[::1]:8731", true},
      {"", false},
      {"localhost:", false},
      {"localhost:80a", false},
      {"localhost.:8731", false},
      {"localhost.rebind.example", false},
      {"127.0.0.1.rebind.example", false},
      {"128.0.0.1:8731", false},
      {"0.0.0.0:8731", false},
      {"127.1:8731", false},
      {"[::2]:8731", false},
      {"[::1", false},
      {"[::1]8731", false},
      {"[::1]:", false},
      {"[0:0:0:0:0:0:0:1]:8731", false},
      {"::1", false},
      {"user@localhost", false},
      {std::string("127.0.0.1\0.rebind.example", 25), false},
  };
  // The key is empty, so only the loopback Host rule decides; the peer below is always loopback.
  KeyScope scope("");
  for (const Case& c : cases) {
    http::Request req;
    req.remote_addr = "127.0.0.1:50000";
    req.headers["host"] = c.host;
    EXPECT_EQ(check_admin_key(req), c.pass) << c.host;
  }
}

// The rebinding page's request over the wire: refused before anything runs.
TEST(AdminKey, RebindingRequestIsRefused) {
  // The route runs require_admin_key before it sets a body, so a refused request never reaches the
  // body assignment.
  KeyScope key("");
  wire::TestServer ts([](http::Server& s) {
    s.add_route("POST", "/guarded", [](const http::Request& req, http::Response* res, http::Stream*) {
      require_admin_key(req);
      res->body = "{}";
    });
  });
  const std::string port = std::to_string(ts.port());
  // Host and Origin name the same host, so the Origin check passes and only the Host rule differs
  // between the two posts.
  auto post = [&](const std::string& host) {
    wire::Client c(ts.port());
    c.send("POST /guarded HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}");
    // Thirteen characters cover "HTTP/1.1", a space, the three-digit status and the space after
    // it.
    return c.read_response().substr(0, 13);
  };
  // The rebound name is refused even though the peer is loopback and the Host carries the server's
  // real port.
  EXPECT_EQ(post("rebind.example:" + port), "HTTP/1.1 401 ");
  EXPECT_EQ(post("127.0.0.1:" + port), "HTTP/1.1 200 ");
}

// A guarded POST as the admin routes write it: guard, then body, then log.
void guarded(const http::Request& req, http::Response* res, http::Stream*) {
  require_admin_key(req);
  // For a body of "{x}" this raises the 400 that the test expects from the keyed request.
  http::parse_json_body(req);
  // Reached only when both the guard and the body parse pass; the test expects this line never to
  // print.
  std::fprintf(stderr, "guarded route ran\n");
  res->body = "{}";
}

// The first request has no key and a malformed body. A 401 rather than a 400 shows the guard runs
// before the body is parsed. The second request, on the same connection and with the key, fails
// the parse with 400. Neither request logs anything.
TEST(AdminKey, RefusalComesBeforeTheBodyAndLogsNothing) {
  KeyScope key("s3cret");
  wire::TestServer ts([](http::Server& s) { s.add_route("POST", "/guarded", guarded); });
  const std::string bad_body = "POST /guarded HTTP/1.1\r\nContent-Length: 3\r\n\r\n{x}";
  wire::Client c(ts.port());
  // Capture starts before the first send, so output from either request would be caught.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.send(bad_body));
  std::string refused = c.read_response();
  ASSERT_TRUE(c.send("POST /guarded HTTP/1.1\r\nX-Admin-Key: s3cret\r\nContent-Length: 3\r\n\r\n{x}"));
  std::string bad_json = c.read_response();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.substr(0, 13), "HTTP/1.1 401 ");
  EXPECT_EQ(wire::body_of(refused),
            R"j({"error":{"message":"admin key required (Authorization: Bearer <key> or X-Admin-Key)",)j"
            R"j("type":"invalid_request_error","param":null,"code":null}})j");
  EXPECT_EQ(bad_json.substr(0, 13), "HTTP/1.1 400 ");
  EXPECT_EQ(logged, "");
}

}  // namespace
