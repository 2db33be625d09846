// Event-stream writes held by a SendBatch: same bytes on the wire, nothing
// held across a flush, a client that left is seen after the next flush once
// the check interval has passed, and a failed send at once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/io.h"
#include "http/io_internal.h"
#include "http/server.h"
#include "wire.h"

namespace {

using wire::Client;
using wire::TestServer;

const char kHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";

// Bytes the client can read now, without consuming them.
long readable(Client& c) {
  char buf[4096];
  long n = platform::peek_nowait(c.sock, buf, sizeof buf);
  return n < 0 ? 0 : n;
}

}  // namespace

TEST(SendBatch, HeldChunksLeaveAtFlushWithTheSameBytes) {
  std::atomic<int> step{0}, go{0};
  std::atomic<bool> cached_open{false}, closed_after_flush{false};
  TestServer ts([&](http::Server& s) {
    s.add_route("GET", "/batch", [&](const http::Request&, http::Response* res, http::Stream* st) {
      res->streaming = true;
      http::SendBatch batch;
      st->send_event("1");  // the head leaves at once, the event is held
      {
        http::SendBatch inner;  // joins the open one: its end sends nothing
        st->write(": k\n\n");
      }
      EXPECT_FALSE(st->client_closed());
      step = 1;
      wire::wait_for([&] { return go.load() >= 1; });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cached_open = !st->client_closed();  // checked once already since the last flush
      http::SendBatch::flush();
      step = 2;
      closed_after_flush = wire::wait_for([&] { return st->client_closed(); }, 2000);
      st->send_event("2");  // leaves when the scope ends, before the closing chunk
    });
  });
  Client c(ts.port());
  ASSERT_TRUE(c.send("GET /batch HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(wire::wait_for([&] { return step.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readable(c), static_cast<long>(sizeof kHead - 1));
  c.finish_sending();
  go = 1;
  ASSERT_TRUE(wire::wait_for([&] { return step.load() == 2; }));
  EXPECT_EQ(c.read_response(), std::string(kHead) +
                                   "9\r\ndata: 1\n\n\r\n"
                                   "5\r\n: k\n\n\r\n"
                                   "9\r\ndata: 2\n\n\r\n"
                                   "0\r\n\r\n");
  EXPECT_TRUE(cached_open.load());
  EXPECT_TRUE(closed_after_flush.load());
}

TEST(SendBatch, ClientCheckWaitsForTheIntervalButNotForAFailedSend) {
  struct IntervalGuard {
    IntervalGuard() { http::set_client_check_interval_for_test(3600000); }
    ~IntervalGuard() { http::set_client_check_interval_for_test(http::kClientCheckIntervalMs); }
  } guard;
  std::atomic<int> step{0}, go{0};
  std::atomic<bool> open_in_interval{false}, closed_after_interval{false}, failed_seen{false};
  TestServer ts([&](http::Server& s) {
    s.add_route("GET", "/fin", [&](const http::Request&, http::Response* res, http::Stream* st) {
      res->streaming = true;
      http::SendBatch batch;
      st->send_event("1");
      EXPECT_FALSE(st->client_closed());
      step = 1;
      wire::wait_for([&] { return go.load() >= 1; });  // the client's FIN has arrived
      http::SendBatch::flush();
      open_in_interval = !st->client_closed();
      http::set_client_check_interval_for_test(0);
      http::SendBatch::flush();
      closed_after_interval = st->client_closed();
    });
    s.add_route("GET", "/gone", [&](const http::Request&, http::Response* res, http::Stream* st) {
      res->streaming = true;
      http::SendBatch batch;
      http::set_client_check_interval_for_test(3600000);
      EXPECT_FALSE(st->client_closed());
      step = 2;
      wire::wait_for([&] { return go.load() >= 2; });  // the client has closed
      // Only a failed send can report it now: the peer resets after the first.
      failed_seen = wire::wait_for([&] {
        st->send_event("x");
        http::SendBatch::flush();
        return st->client_closed();
      });
    });
  });
  {
    Client c(ts.port());
    ASSERT_TRUE(c.send("GET /fin HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(wire::wait_for([&] { return step.load() == 1; }));
    c.finish_sending();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    go = 1;
    EXPECT_EQ(c.read_response(), std::string(kHead) + "9\r\ndata: 1\n\n\r\n0\r\n\r\n");
  }
  EXPECT_TRUE(open_in_interval.load());
  EXPECT_TRUE(closed_after_interval.load());
  {
    Client c(ts.port());
    ASSERT_TRUE(c.send("GET /gone HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(wire::wait_for([&] { return step.load() == 2; }));
    c.close();
  }
  go = 2;
  ASSERT_TRUE(ts.server.wait_idle(10000));
  EXPECT_TRUE(failed_seen.load());
}
