// The server over loopback sockets: exact bytes, routing, keep-alive,
// error replies, event streams and the connection limit.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.h"
#include "http/server_internal.h"
#include "wire.h"

namespace {

using wire::body_of;
using wire::Client;
using wire::TestServer;

// The exact reply to a GET of a reply_a1 route over HTTP/1.1 with no Connection header.
// Content-Length 7 is the byte count of {"a":1}, and the type and keep-alive lines are the
// server's defaults.
const char kJson200[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: keep-alive\r\n\r\n"
    "{\"a\":1}";

// Only the body is set, so the status, the content type and every head line in kJson200 come from
// the Response defaults and the server.
void reply_a1(const http::Request&, http::Response* res, http::Stream*) { res->body = "{\"a\":1}"; }

// Echoes method, path and query as the body.
void echo(const http::Request& req, http::Response* res, http::Stream*) {
  res->content_type = "text/plain";
  // The request body is also appended, and the parts are joined by single spaces. An empty query
  // therefore shows as two spaces in a row, as in "GET /v1/models  ".
  res->body = req.method + " " + req.path + " " + req.query + " " + req.body;
}

// extra must end in its own CRLF, since only the blank line is added after it. For example,
// get("/a", "Host: x\r\n") gives "GET /a HTTP/1.1\r\nHost: x\r\n\r\n".
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\n" + extra + "\r\n";
}

// The whole reply is compared byte for byte, so any change to header order, spelling or the
// Connection line fails here.
TEST(Server, JsonReplyExactBytes) {
  TestServer ts([](http::Server& s) { s.add_route("GET", "/a", reply_a1); });
  Client c(ts.port());
  ASSERT_TRUE(c.send(get("/a")));
  EXPECT_EQ(c.read_response(), kJson200);
}

// The method is matched case-sensitively, so "get" gets 405. The path is percent-decoded before
// lookup, so %2F matches "/v1/models", and the query is split off first. A known path with an
// unregistered method gives 405, while a differently cased path or a trailing slash gives 404.
TEST(Server, RoutingByExactMethodAndDecodedPath) {
  std::atomic<int> second_called{0};
  TestServer ts([&](http::Server& s) {
    s.add_route("GET", "/health", echo);
    s.add_route("POST", "/v1/models", echo);
    s.add_route("GET", "/v1/models", echo);
    // This is a second registration of the same method and path. The final check that it ran zero
    // times shows the earlier handler is the one served.
    s.add_route("GET", "/v1/models", [&](const http::Request&, http::Response*, http::Stream*) { ++second_called; });
  });
  const std::string k405 =
      R"({"error":{"message":"Method Not Allowed","type":"invalid_request_error","param":null,"code":null}})";
  const std::string k404 = R"({"error":{"message":"Not Found","type":"not_found_error","param":null,"code":null}})";
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {get("/health?x=1"), "HTTP/1.1 200 OK", "GET /health x=1 "},
      {get("/v1%2Fmodels"), "HTTP/1.1 200 OK", "GET /v1/models  "},
      {"POST /v1/models HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 200 OK", "POST /v1/models  hi"},
      {"get /health HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", k405},
      {"HEAD /health HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", k405},
      {"OPTIONS /health HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", k405},
      {get("/Health"), "HTTP/1.1 404 Not Found", k404},
      {get("/health/"), "HTTP/1.1 404 Not Found", k404},
  };
  // One connection carries every case. Each reply, including the 404 and 405 ones, must leave the
  // connection open, and each must be read whole before the next send.
  Client c(ts.port());
  for (const auto& cs : cases) {
    ASSERT_TRUE(c.send(cs.request));
    std::string reply = c.read_response();
    // The status line is everything before the first CRLF of the reply.
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), cs.status_line) << cs.request;
    EXPECT_EQ(body_of(reply), cs.body) << cs.request;
  }
  EXPECT_EQ(second_called.load(), 0);
}

// Four requests arrive in a single send. The unrouted POST still has its one-byte body consumed,
// so "x" is not taken as the start of the fourth request, and its 404 does not end the connection.
TEST(Server, PipelinedRequestsAnsweredInOrder) {
  TestServer ts([](http::Server& s) { s.add_route("GET", "/e", echo); });
  Client c(ts.port());
  // The reply order must match the request order, including the error in third place.
  ASSERT_TRUE(c.send(get("/e?1") + get("/e?2") + "POST /nope HTTP/1.1\r\nContent-Length: 1\r\n\r\nx" + get("/e?3")));
  EXPECT_EQ(body_of(c.read_response()), "GET /e 1 ");
  EXPECT_EQ(body_of(c.read_response()), "GET /e 2 ");
  EXPECT_NE(c.read_response().find("404 Not Found"), std::string::npos);
  EXPECT_EQ(body_of(c.read_response()), "GET /e 3 ");
}

TEST(Server, KeepAliveRules) {
  TestServer ts([](http::Server& s) { s.add_route("GET", "/a", reply_a1); });
  struct Case {
    std::string version, connection_header, connection_line;
    bool stays_open;
  } cases[] = {
      {"HTTP/1.1", "", "Connection: keep-alive", true},
      {"HTTP/1.1", "Connection: close\r\n", "Connection: close", false},
      {"HTTP/1.1", "Connection: keep-alive, Upgrade\r\n", "Connection: keep-alive", true},
      {"HTTP/1.0", "", "Connection: close", false},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", "Connection: keep-alive", true},
      {"HTTP/1.0", "Connection: keep-alive, Upgrade\r\n", "Connection: close", false},
  };
  for (const auto& cs : cases) {
    // Each case uses a fresh client, because the closing cases end the connection.
    Client c(ts.port());
    ASSERT_TRUE(c.send("GET /a " + cs.version + "\r\n" + cs.connection_header + "\r\n"));
    std::string reply = c.read_response();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("\r\n" + cs.connection_line + "\r\n"), std::string::npos)
        << cs.version << cs.connection_header;
    // A second request on the same socket proves the connection really stayed open. In the other
    // branch, a single receive must see end of stream or an error.
    if (cs.stays_open) {
      ASSERT_TRUE(c.send(get("/a")));
      EXPECT_EQ(c.read_response(), kJson200);
    } else {
      EXPECT_TRUE(c.closed_by_peer());
    }
  }
}

// One good request goes first, so each error happens on a connection already in use. Chunked
// bodies, a signed Content-Length and an extra token on the request line give 400. A length of
// 2^26 + 1 bytes and a 70000-byte header line give 413. Each reply is a fixed JSON error with
// Connection: close, and then the server closes.
TEST(Server, ReaderErrorsGetGenericReplyAndClose) {
  TestServer ts([](http::Server& s) { s.add_route("GET", "/a", reply_a1); });
  // The Content-Length values 91 and 97 are the byte lengths of the two JSON bodies that follow.
  const std::string k400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 91\r\nConnection: close\r\n\r\n"
      R"({"error":{"message":"Bad Request","type":"invalid_request_error","param":null,"code":null}})";
  const std::string k413 =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 97\r\n"
      "Connection: close\r\n\r\n"
      R"({"error":{"message":"Payload Too Large","type":"invalid_request_error","param":null,"code":null}})";
  struct Case {
    std::string second;  // sent after one good request on the same connection
    std::string reply;
  } cases[] = {
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", k400},
      {"POST /a HTTP/1.1\r\nContent-Length: +5\r\n\r\nabcde", k400},
      {"GET /a HTTP/1.1 x\r\n\r\n", k400},
      {"POST /a HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", k413},
      {"GET /a HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", k413},
  };
  for (const auto& cs : cases) {
    Client c(ts.port());
    ASSERT_TRUE(c.send(get("/a") + cs.second));
    EXPECT_EQ(c.read_response(), kJson200);
    EXPECT_EQ(c.read_response(), cs.reply);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// finish_sending half-closes the socket partway through the head, or after 3 of 9 declared body
// bytes. The server must answer 400 and close, and read_all collects bytes until that close.
TEST(Server, ShortReadAndShortBodyAfterPeerStops) {
  TestServer ts([](http::Server& s) { s.add_route("POST", "/a", reply_a1); });
  for (const char* partial : {"POST /a HTTP/1.1\r\nContent-Le", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}) {
    Client c(ts.port());
    ASSERT_TRUE(c.send(partial));
    c.finish_sending();
    std::string reply = c.read_all();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << partial;
  }
  // A client that leaves before sending anything gets no reply at all.
  Client quiet(ts.port());
  // The half-close comes before any byte is sent, so the server must close without writing
  // anything.
  quiet.finish_sending();
  EXPECT_EQ(quiet.read_all(), "");
}

// The interim "100 Continue" head has no headers and no body, so read_response returns it on its
// own (length 0) before the final reply.
TEST(Server, ContinueLineBeforeFinalReply) {
  TestServer ts([](http::Server& s) { s.add_route("POST", "/e", echo); });
  Client c(ts.port());
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "POST /e  ok");
}

TEST(Server, IdleConnectionClosedWithoutReply) {
  // With a 200 ms receive time-out, the idle keep-alive connection is dropped silently after its
  // first reply.
  TestServer ts([](http::Server& s) { s.add_route("GET", "/a", reply_a1); }, /*io_timeout_ms=*/200);
  Client c(ts.port());
  ASSERT_TRUE(c.send(get("/a")));
  EXPECT_EQ(c.read_response(), kJson200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.read_all(), "");
  // The 5 s bound is well under the client's own 10 s receive time-out, so the empty read comes
  // from the server closing.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // wait_idle also shows that the server released its side of the connection.
  EXPECT_TRUE(ts.server.wait_idle(5000));
}

TEST(Server, HeadDeadlineCountsFromTheFirstByte) {
  using namespace std::chrono;
  // A head in three pieces over 2 s is served under the default deadline.
  {
    TestServer ts([](http::Server& s) { s.add_route("GET", "/a", reply_a1); });
    Client c(ts.port());
    const std::string head = get("/a", "Host: x\r\n");
    // The head is cut at byte 6 and byte 14. With a 1 s pause before each later piece, the last
    // bytes arrive about 2 s after the first.
    const std::string pieces[] = {head.substr(0, 6), head.substr(6, 8), head.substr(14)};
    for (size_t i = 0; i < 3; ++i) {
      if (i) std::this_thread::sleep_for(seconds(1));
      ASSERT_TRUE(c.send(pieces[i]));
    }
    EXPECT_EQ(c.read_response(), kJson200);
  }
  // One byte every 200 ms: answered 400 once the (shortened) deadline passes,
  // though each byte came well inside the receive time-out.
  TestServer ts([](http::Server& s) { s.add_route("GET", "/a", reply_a1); }, /*io_timeout_ms=*/5000,
                /*head_deadline_ms=*/1000);
  // The padded head is 47 bytes. At 200 ms per byte it would take about 9.4 s to finish, so a
  // reply inside 4 s shows that the 1000 ms head deadline, not the receive time-out, ended it.
  Client c(ts.port());
  const std::string head = get("/a", "Host: x\r\nX-Pad: 0123456789\r\n");
  // done stops the drip once the reply is in, so join does not wait out the rest of the bytes. A
  // failed send on the closed socket also ends the loop.
  std::atomic<bool> done{false};
  auto t0 = steady_clock::now();
  std::thread drip([&] {
    for (char ch : head) {
      if (done || !c.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  std::string reply = c.read_all();
  auto took = steady_clock::now() - t0;
  done = true;
  drip.join();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  // The 900 ms lower bound allows some slack below the 1000 ms deadline.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, seconds(4));
}

// A fail() thrown from a handler becomes its status with a JSON error body. Headers the handler
// already pushed come before Content-Type, and these replies keep the connection alive. A
// std::exception gives 500 with "internal error: " plus what(), and code "server_error". A thrown
// non-exception value also gives a 500 with that prefix.
TEST(Server, HandlerFailuresBecomeErrorReplies) {
  TestServer ts([](http::Server& s) {
    s.add_route("GET", "/fail", [](const http::Request&, http::Response* res, http::Stream*) {
      res->headers.push_back({"X-Tavrin-Overrides", "temperature"});
      // The 0xFF byte is not valid UTF-8 and comes back as EF BF BD, which is U+FFFD. That is why
      // the body is 93 bytes long.
      http::fail(400, "bad \xFF value", "invalid_request_error", "null");
    });
    s.add_route("GET", "/std",
                [](const http::Request&, http::Response*, http::Stream*) { throw std::runtime_error("boom"); });
    s.add_route("GET", "/int", [](const http::Request&, http::Response*, http::Stream*) { throw 42; });
  });
  Client c(ts.port());
  ASSERT_TRUE(c.send(get("/fail")));
  EXPECT_EQ(c.read_response(),
            "HTTP/1.1 400 Bad Request\r\nX-Tavrin-Overrides: temperature\r\nContent-Type: application/json\r\n"
            "Content-Length: 93\r\nConnection: keep-alive\r\n\r\n"
            "{\"error\":{\"message\":\"bad \xEF\xBF\xBD value\",\"type\":\"invalid_request_error\",\"param\":null,"
            "\"code\":null}}");
  ASSERT_TRUE(c.send(get("/std")));
  EXPECT_EQ(body_of(c.read_response()),
            R"({"error":{"message":"internal error: boom","type":"server_error","param":null,"code":"server_error"}})");
  ASSERT_TRUE(c.send(get("/int")));
  std::string reply = c.read_response();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_NE(body_of(reply).find(R"("message":"internal error: )"), std::string::npos);
  // The connection is still usable after each of them.
  ASSERT_TRUE(c.send(get("/std")));
  EXPECT_NE(c.read_response().find("500"), std::string::npos);
}

// This is the fixed streaming head. The handler's allowed headers and then the Connection line
// follow it, and there is never a Content-Length.
const char kStreamHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n";

// For a stream, the handler's status is ignored. Its Cache-Control, Content-Type, Connection,
// Content-Length and Transfer-Encoding headers are dropped in any letter case, and only the other
// header passes. An empty write sends the head but no chunk. The chunk sizes are in hex: "data:
// {"x":1}\n\n" is 15 bytes (f) and ": keep-alive\n\n" is 14 bytes (e). After the handler returns,
// the server sends the zero chunk.
TEST(Server, EventStreamFraming) {
  TestServer ts([](http::Server& s) {
    s.add_route("GET", "/events", [](const http::Request&, http::Response* res, http::Stream* st) {
      res->status = 404;  // not used for a stream
      res->headers = {{"Cache-Control", "no-store"}, {"X-Tavrin-Overrides", "a,b"}, {"content-type", "x"},
                      {"Connection", "x"},           {"Content-Length", "1"},       {"transfer-encoding", "x"}};
      res->streaming = true;
      EXPECT_FALSE(st->started());
      // This empty write is what makes started() turn true, without putting a chunk on the wire.
      EXPECT_TRUE(st->write(""));
      EXPECT_TRUE(st->started());
      // send_event frames its payload as "data: " + payload + "\n\n".
      EXPECT_TRUE(st->send_event(R"({"x":1})"));
      EXPECT_TRUE(st->write(": keep-alive\n\n"));
    });
    // This handler never writes. The head and the closing zero chunk still go out after it
    // returns, and over HTTP/1.0 they come with Connection: close.
    s.add_route("GET", "/empty",
                [](const http::Request&, http::Response* res, http::Stream*) { res->streaming = true; });
    s.add_route("GET", "/hdr", [](const http::Request&, http::Response* res, http::Stream* st) {
      res->streaming = true;
      // header() matches the name regardless of case, and a missing header gives "". "data:
      // v||\n\n" is 11 bytes, which is b in hex.
      st->send_event(st->header("X-KEY") + "|" + st->header("absent") + "|");
    });
  });
  Client c(ts.port());
  ASSERT_TRUE(c.send(get("/events")));
  EXPECT_EQ(c.read_response(), std::string(kStreamHead) +
                                   "X-Tavrin-Overrides: a,b\r\nConnection: keep-alive\r\n\r\n"
                                   "f\r\ndata: {\"x\":1}\n\n\r\n"
                                   "e\r\n: keep-alive\n\n\r\n"
                                   "0\r\n\r\n");
  ASSERT_TRUE(c.send("GET /empty HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(c.read_response(), std::string(kStreamHead) + "Connection: close\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(c.closed_by_peer());

  Client d(ts.port());
  ASSERT_TRUE(d.send(get("/hdr", "x-key: v\r\n")));
  EXPECT_EQ(body_of(d.read_response()), "b\r\ndata: v||\n\n\r\n0\r\n\r\n");
}

// A fail() before the first write gives a plain JSON error reply, keeping the handler's headers,
// instead of a stream. After a write, the head is already out, so the error goes out as one more
// event with the same JSON body, followed by the zero chunk. The connection stays usable in both
// cases.
TEST(Server, StreamFailureBeforeAndAfterFirstWrite) {
  TestServer ts([](http::Server& s) {
    s.add_route("GET", "/early", [](const http::Request&, http::Response* res, http::Stream*) {
      res->headers.push_back({"X-Tavrin-Overrides", "model"});
      res->streaming = true;
      http::fail(503, "busy", "server_error", "null");
    });
    s.add_route("GET", "/late", [](const http::Request&, http::Response* res, http::Stream* st) {
      res->streaming = true;
      st->send_event("1");
      http::fail(500, "engine gone", "server_error", "null");
    });
  });
  Client c(ts.port());
  ASSERT_TRUE(c.send(get("/early")));
  EXPECT_EQ(c.read_response(),
            "HTTP/1.1 503 Service Unavailable\r\nX-Tavrin-Overrides: model\r\nContent-Type: application/json\r\n"
            "Content-Length: 75\r\nConnection: keep-alive\r\n\r\n"
            R"({"error":{"message":"busy","type":"server_error","param":null,"code":null}})");
  ASSERT_TRUE(c.send(get("/late")));
  const std::string err = R"({"error":{"message":"engine gone","type":"server_error","param":null,"code":null}})";
  std::string event = "data: " + err + "\n\n";
  char size[16];
  // The chunk-size line is the hex length of the error event plus CRLF, matching the server's
  // framing.
  std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  EXPECT_EQ(c.read_response(), std::string(kStreamHead) + "Connection: keep-alive\r\n\r\n9\r\ndata: 1\n\n\r\n" + size +
                                   event + "\r\n0\r\n\r\n");
  ASSERT_TRUE(c.send(get("/nothing")));
  EXPECT_NE(c.read_response().find("404 Not Found"), std::string::npos);
}

// While the first handler runs, a second pipelined request waiting in the socket must not count as
// a client close. The first check and the 300 ms wait both give 0. During the second handler, the
// client's FIN must be seen, giving 1. The go counter holds each handler until the client has sent
// its bytes.
TEST(Server, ClientClosedSeesPipelinedBytesAndFin) {
  std::atomic<int> calls{0}, go{0};
  std::vector<int> seen;  // client_closed results, in order
  std::mutex m;
  TestServer ts([&](http::Server& s) {
    s.add_route("GET", "/wait", [&](const http::Request&, http::Response*, http::Stream* st) {
      // my numbers the handler call, so each call waits for its own step of go.
      int my = ++calls;  // 1: pipelined bytes arrive, 2: the client sends FIN
      if (my == 1) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(st->client_closed());
      }
      wire::wait_for([&] { return go.load() >= my; });
      bool closed = wire::wait_for([&] { return st->client_closed(); }, my == 1 ? 300 : 5000);
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(closed);
    });
  });
  Client c(ts.port());
  ASSERT_TRUE(c.send(get("/wait")));
  ASSERT_TRUE(wire::wait_for([&] { return calls.load() == 1; }));
  // This request is sent while handler 1 is still inside its wait, so it sits unread in the
  // socket.
  ASSERT_TRUE(c.send(get("/wait")));  // waits in the socket while the handler runs
  go = 1;
  // Handler 1 returns only after its 300 ms wait for client_closed runs out.
  EXPECT_FALSE(c.read_response().empty());
  ASSERT_TRUE(wire::wait_for([&] { return calls.load() == 2; }));
  c.finish_sending();
  go = 2;
  EXPECT_FALSE(c.read_response().empty());
  ASSERT_TRUE(ts.server.wait_idle(5000));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1}));
}

TEST(Server, ConnectionLimit) {
  TestServer ts([](http::Server& s) { s.add_route("GET", "/a", reply_a1); });
  std::vector<std::unique_ptr<Client>> held;
  // kMaxConnections clients are opened and send nothing, so every slot is taken by an idle
  // connection.
  for (int i = 0; i < http::kMaxConnections; ++i) {
    held.push_back(std::make_unique<Client>(ts.port()));
    ASSERT_TRUE(held.back()->ok());
  }
  // Under Wine on a busy machine the 128 accepts alone can take tens of seconds.
  ASSERT_TRUE(wire::wait_for([&] { return http::ServerInternal::active(ts.server) == http::kMaxConnections; }, 90000));
  {
    Client extra(ts.port());  // sends nothing, so the reply is not lost to a reset
    // The connection past the limit gets a fixed 503 with Connection: close, and the server then
    // closes it. 112 is the byte length of that body.
    EXPECT_EQ(
        extra.read_all(),
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 112\r\n"
        "Connection: close\r\n\r\n"
        R"({"error":{"message":"server connection limit reached","type":"server_error","param":null,"code":"server_error"}})");
  }
  // The refused connection never counted toward the active total.
  EXPECT_EQ(http::ServerInternal::active(ts.server), http::kMaxConnections);
  ASSERT_TRUE(held[0]->send(get("/a")));
  EXPECT_EQ(held[0]->read_response(), kJson200);
  held[0]->close();
  // Closing a client is noticed by the server in its own time, so the test waits for the count to
  // drop before connecting again.
  ASSERT_TRUE(wire::wait_for([&] { return http::ServerInternal::active(ts.server) == http::kMaxConnections - 1; }));
  Client next(ts.port());
  ASSERT_TRUE(next.send(get("/a")));
  EXPECT_EQ(next.read_response(), kJson200);
  held.clear();
  next.close();
  EXPECT_TRUE(ts.server.wait_idle(10000));
}

// The hook counts calls from 1. injected[n] fails calls 1, 2, 3 and 5, while calls 4 and 6 and
// later use the real accept. The two clients are therefore served by calls 4 and 6, and the four
// injected failures must produce exactly two "accept failed" lines.
TEST(Server, AcceptLoopSurvivesTransientErrors) {
  // Calls 1-3 fail as one burst (peer reset before accept, out of
  // descriptors, out of buffers); call 5 fails alone after a success.
  std::atomic<int> calls{0};
  // Capture starts before the server is built. The inner block destroys the server before the
  // capture is read, so every log line is in it.
  testing::internal::CaptureStderr();
  {
    TestServer ts([&](http::Server& s) {
      s.add_route("GET", "/a", reply_a1);
      http::ServerInternal::set_accept_hook(s, [&](platform::socket_t ls, std::string* peer, int* err) {
        int n = ++calls;
        const int injected[] = {0, platform::kErrConnAborted, platform::kErrTooManyFiles, platform::kErrNoBuffers,
                                0, platform::kErrConnReset};
        if (n < 6 && injected[n] != 0) {
          *err = injected[n];
          return platform::kInvalidSocket;
        }
        platform::socket_t c = platform::accept_socket(ls, peer);
        // When the real accept fails, its platform error is passed back through err, in the same
        // way as the injected ones.
        if (c == platform::kInvalidSocket) *err = platform::last_error();
        return c;
      });
    });
    for (int i = 0; i < 2; ++i) {
      Client c(ts.port());
      ASSERT_TRUE(c.send(get("/a")));
      EXPECT_EQ(c.read_response(), kJson200);
    }
  }
  std::string log = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = log.find("accept failed", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("WSA error 10053"), std::string::npos) << log;
}

// Only numeric IPv4 hosts are accepted. A bare port, or one after an empty host, binds to a port
// chosen by the system when it is 0. A port with no digits also gets a system-chosen port. Ports
// above 65535, negative ports and digit strings too long for a port are refused, and the error
// quotes the text.
TEST(Server, ListenAddresses) {
  // The network layer is started here, because no TestServer does it in this test.
  platform::net_init();
  struct Case {
    std::string text;
    bool ok;
    std::string err;
  } cases[] = {
      {"127.0.0.1:0", true, ""},
      {"0", true, ""},
      {":0", true, ""},
      {"0.0.0.0:0", true, ""},
      {"127.0.0.1:none", true, ""},  // no digits: a system-chosen port
      {"localhost:0", false, "bad listen host: localhost"},
      {"[::1]:0", false, "bad listen host: [::1]"},
      {"127.0.0.1:65536", false, "bad listen port: 65536"},
      {"127.0.0.1:-1", false, "bad listen port: -1"},
      {"99999999999", false, "bad listen port: 99999999999"},
  };
  for (const auto& c : cases) {
    http::Server s;
    std::string err;
    // err stays empty whenever listen succeeds.
    EXPECT_EQ(s.listen(c.text, &err), c.ok) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
    if (c.ok) {
      EXPECT_GT(s.port(), 0) << c.text;
    }
  }
  http::Server first, second;
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  std::string err;
  // A second bind to a port already in use fails, and the platform error text is passed through.
  EXPECT_FALSE(second.listen("127.0.0.1:" + std::to_string(first.port()), &err));
  EXPECT_EQ(err, "bind/listen: WSA error 10048");
}

// The handler is still blocked when the server is stopped, its run thread joined and the Server
// object destroyed. It must still send its reply, and the connection must keep serving the other
// route. So a live connection must not depend on the Server object's lifetime.
TEST(Server, ConnectionOutlivesServer) {
  std::atomic<bool> entered{false}, release{false};
  auto server = std::make_unique<http::Server>();
  platform::net_init();
  ASSERT_TRUE(server->listen("127.0.0.1:0"));
  server->add_route("GET", "/slow", [&](const http::Request&, http::Response* res, http::Stream*) {
    entered = true;
    wire::wait_for([&] { return release.load(); }, 10000);
    res->body = "late";
  });
  server->add_route("GET", "/a", reply_a1);
  std::thread runner([&] { server->run(); });
  Client c(server->port());
  ASSERT_TRUE(c.send(get("/slow")));
  ASSERT_TRUE(wire::wait_for([&] { return entered.load(); }));
  // stop() ends run() even though a handler is still inside its wait.
  server->stop();
  runner.join();
  server.reset();
  release = true;
  EXPECT_EQ(body_of(c.read_response()), "late");
  ASSERT_TRUE(c.send(get("/a")));
  EXPECT_EQ(c.read_response(), kJson200);
}

}  // namespace
