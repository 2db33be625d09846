// GET /memory and /cache against the stand-in engine.
#include <string>

#include <gtest/gtest.h>

#include "engine/settings.h"
#include "fake_engine/fake_engine.h"
#include "ops/routes_status.h"

namespace {

using fake::json;

// Points the global `engine_addr` at this test's engine and restores it afterwards.
// `control_client` is closed on both sides, so no connection left by an earlier test is reused.
class EngineQueryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_addr_ = engine_addr;
    engine_addr = engine_.addr();
    // Closing here makes the first request of the test connect afresh to this engine.
    control_client.close();
    control_client.next_reply_timeout_s = 5.0;
  }
  void TearDown() override {
    control_client.close();
    engine_addr = saved_addr_;
  }
  // Scripts the raw line the engine returns for MEM, so `handle_memory` parses exactly these
  // bytes.
  void mem_reply(const std::string& raw) { engine_.set_script(json{{"commands", {{"MEM", {{"raw", raw}}}}}}); }
  // Calls a route with an empty request and checks what every response here shares: a JSON content
  // type and no extra headers.
  static http::Response get(http::Handler h) {
    http::Request req;
    http::Response res;
    h(req, &res, nullptr);
    EXPECT_TRUE(res.headers.empty());
    EXPECT_EQ(res.content_type, "application/json");
    return res;
  }
  // Builds the exact 500 body. The message is inserted unescaped, so it must hold no quote or
  // backslash.
  static std::string server_error(const std::string& message) {
    return R"({"error":{"message":")" + message + R"(","type":"server_error","param":null,"code":"server_error"}})";
  }

  fake::FakeEngine engine_;
  std::string saved_addr_;
};

// The first call uses the engine's default reply, whose eleven counters are 10 to 110.
TEST_F(EngineQueryRoutes, MemoryCounters) {
  http::Response res = get(handle_memory);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"device_current_bytes":10,"device_peak_bytes":20,"registered_mmap_bytes":30,)"
            R"("pinned_host_current_bytes":40,"pinned_host_peak_bytes":50,"gpu_accessible_committed_bytes":60,)"
            R"("hip_free_bytes":70,"hip_total_bytes":80,"hip_used_since_engine_start_bytes":90,)"
            R"("process_rss_bytes":100,"process_locked_bytes":110,)"
            R"("accounting":"engine-requested HIP allocations; unregistered pageable mmap is excluded"})");

  // Counters map in order: 18446744073709551615 (2^64-1) to device_current_bytes, 2 to
  // device_peak_bytes, up to 11 to process_locked_bytes. Trailing words and the CR are accepted.
  mem_reply("M 1 18446744073709551615 2 3 4 5 6 7 8 9 10 11 extra words\r");
  res = get(handle_memory);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with(R"({"device_current_bytes":18446744073709551615,"device_peak_bytes":2,)"));
  EXPECT_NE(res.body.find(R"("process_locked_bytes":11,"accounting")"), std::string::npos);
}

// Every malformed reply gives the same 500 and message, whichever field is wrong.
TEST_F(EngineQueryRoutes, InvalidMemoryReplies) {
  const char* replies[] = {
      "M 2 1 2 3 4 5 6 7 8 9 10 11",    // version 2
      "MEM 1 1 2 3 4 5 6 7 8 9 10 11",  // the word must be M
      "M 1 1 2 3 4 5 6 7 8 9 10",       // ten counters
      "M 1 1 2 3 4 5 6 7 8 9 10 -1",    // a sign is no unsigned decimal
      "M 1 +1 2 3 4 5 6 7 8 9 10 11",
      "M 1 1 2 3 4 5 6 7 8 9 10 18446744073709551616",  // above 2^64-1
      "M 1 1 2 3 4 5 6 7 8 9 10 1x",
  };
  for (const char* reply : replies) {
    mem_reply(reply);
    http::Response res = get(handle_memory);
    EXPECT_EQ(res.status, 500) << reply;
    EXPECT_EQ(res.body, server_error("invalid engine memory reply")) << reply;
  }
}

TEST_F(EngineQueryRoutes, CacheLineVerbatim) {
  // The double space and the trailing CR are kept, and the CR is JSON-escaped as \r.
  engine_.set_script(json{{"commands", {{"CSTAT", {{"raw", "C entries=3 hits=1  misses=2\r"}}}}}});
  http::Response res = get(handle_cache);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"engine_cstat":"C entries=3 hits=1  misses=2\r"})");
}

TEST_F(EngineQueryRoutes, EngineDownThenBack) {
  engine_.stop();
  http::Response mem = get(handle_memory);
  EXPECT_EQ(mem.status, 500);
  // The two routes word a connect failure differently: memory says "engine memory query failed",
  // cache says "internal error: TimeoutError".
  EXPECT_EQ(mem.body, server_error("engine memory query failed: not connected"));
  http::Response cache = get(handle_cache);
  EXPECT_EQ(cache.status, 500);
  EXPECT_EQ(cache.body, server_error("internal error: TimeoutError: not connected"));

  // Back on the same port: the next request reconnects.
  ASSERT_TRUE(engine_.restart());
  EXPECT_EQ(get(handle_memory).status, 200);
  // The reconnect is a single accepted connection.
  EXPECT_EQ(engine_.counters().accepts, 1);

  // A restart drops the kept connection: at most one request fails on it.
  ASSERT_TRUE(engine_.restart());
  // The first request may still go out on the dropped connection and fail, but the one after it
  // must reconnect.
  int first = get(handle_cache).status;
  EXPECT_TRUE(first == 200 || first == 500) << first;
  EXPECT_EQ(get(handle_cache).status, 200);
}

}  // namespace
