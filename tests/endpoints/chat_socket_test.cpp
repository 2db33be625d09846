// The chat and text completion routes over a real socket, registered by the
// route table, against the stand-in engine: the head with the overrides
// header and the chunk framing, error events, clients that leave, and the
// keep-alive ticks of a queued request, usage totals of counts past the
// 64-bit range (also the Responses route), clients that leave while their
// images are still being sent to the engine.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/routes.h"
#include "chat_test_util.h"
#include "endpoints/generation_hook_internal.h"
#include "endpoints/overrides.h"
#include "engine/generation_test_util.h"
#include "http/wire.h"
#include "image/image_test_util.h"
#include "support/scratch_dir.h"

namespace {

using chat_test::expect_golden;
using fake::FakeEngine;
using fake::json;

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kChatStream =
    R"({"messages":[{"role":"user","content":"hi"}],"enable_thinking":false,"stream":true})";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class Socket : public gen_test::GenFixture {
 protected:
  void SetUp() override {
    GenFixture::SetUp();
    tokenizer_loaded = true;
    saved_model_ = model_name;
    model_name = "corvel-chat";
    set_generation_runner_for_test(nullptr);
    MutexLock lk(server_overrides_mutex);
    server_overrides = nlohmann::ordered_json::object();
  }
  void TearDown() override {
    set_generation_runner_for_test(nullptr);
    {
      MutexLock lk(server_overrides_mutex);
      server_overrides = nlohmann::ordered_json::object();
    }
    server.reset();
    model_name = saved_model_;
    tokenizer_loaded = false;
    GenFixture::TearDown();
  }
  void serve() {
    server = std::make_unique<wire::TestServer>([](http::Server& s) { register_api_routes(s); });
  }
  static gen_test::Allowances quiet() {
    gen_test::Allowances a;
    a.alive_poll_s = 30;  // no ticks while the engine generates
    return a;
  }

  std::unique_ptr<wire::TestServer> server;
  std::string saved_model_;
};

TEST_F(Socket, StreamHeadFramingAndClose) {
  const ScratchDir dir;
  const std::string path = dir / "overrides.json";
  std::ofstream(path) << R"({"temperature": {"mode": "force", "value": 0.5}})";
  load_overrides_file(path);

  FakeEngine engine;
  engine.push(json::parse(R"({"tokens": [72, 101, 108, 108, 111]})"));
  make_pool(1, engine.addr(), quiet());
  serve();
  wire::Client c(server->port());
  ASSERT_TRUE(c.send(post("/v1/chat/completions",
                          R"({"messages":[{"role":"user","content":"hi"}],"enable_thinking":false,"stream":true,)"
                          R"("temperature":1.2,"stream_options":{"include_usage":true}})")));
  std::string reply = c.read_response();
  reply = std::regex_replace(reply, std::regex("chatcmpl-[0-9a-f]{24}"), "chatcmpl-ID");
  reply = std::regex_replace(reply, std::regex("\"created\": [0-9]+"), "\"created\": 0");
  expect_golden("chat/socket_stream_overrides.http", reply);
  ASSERT_EQ(engine.records("gen").size(), 1u);
  EXPECT_EQ(engine.records("gen")[0]["fields"]["temperature"], 0.5);
}

TEST_F(Socket, GenerationErrorAfterTheStreamStarted) {
  set_generation_runner_for_test(
      [](GenSpec&, const GenTextFn& on_text, const std::string&, const GenAliveFn& alive) -> GenOutcome {
        alive();
        on_text("par");
        throw http::Error(502, "engine connection lost", "server_error", "server_error");
      });
  serve();
  wire::Client c(server->port());
  ASSERT_TRUE(c.send(post("/v1/chat/completions", kChatStream)));
  std::string reply = c.read_response();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(count_of(reply, "data: "), 3u) << reply;
  EXPECT_EQ(count_of(reply, "data: {\"error\""), 1u);
  EXPECT_NE(reply.find("data: {\"error\":{\"message\":\"engine connection lost\",\"type\":\"server_error\","
                       "\"param\":null,\"code\":\"server_error\"}}\n\n\r\n0\r\n\r\n"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("finish_reason\": \""), std::string::npos);
  EXPECT_EQ(reply.find("[DONE]"), std::string::npos);

  // Before anything went out: an ordinary error reply with the status.
  set_generation_runner_for_test([](GenSpec&, const GenTextFn&, const std::string&, const GenAliveFn&) -> GenOutcome {
    throw http::Error(504, "engine timed out while generating", "server_error", "server_error");
  });
  ASSERT_TRUE(c.send(post("/v1/completions", R"({"prompt":"hi","stream":true})")));
  reply = c.read_response();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 504")) << reply;
  EXPECT_EQ(wire::body_of(reply),
            http::error_body("engine timed out while generating", "server_error", "server_error"));
}

TEST_F(Socket, RefusedStreamWithLogprobsReachesNoEngine) {
  FakeEngine engine;
  make_pool(1, engine.addr(), quiet());
  serve();
  wire::Client c(server->port());
  ASSERT_TRUE(c.send(
      post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"logprobs":true})")));
  EXPECT_TRUE(c.read_response().starts_with("HTTP/1.1 400"));
  EXPECT_EQ(engine.counters().gens, 0);
  EXPECT_EQ(engine.counters().accepts, 0);
}

TEST_F(Socket, ClientLeavingCancelsTheGeneration) {
  FakeEngine engine;
  engine.set_script(json::parse(R"({"default": {"flood": {"count": 400, "ids": [97]}, "gap_ms": 10}})"));
  make_pool(1, engine.addr());
  serve();
  struct Case {
    const char* path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", kChatStream},
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/completions", R"({"prompt":"hi","stream":true})"},
  };
  size_t xs = 0;
  for (const Case& k : cases) {
    {
      wire::Client c(server->port());
      ASSERT_TRUE(c.send(post(k.path, k.body)));
      ASSERT_TRUE(engine.wait_records("gen", xs + 1, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ++xs;
    EXPECT_TRUE(engine.wait_records("x", xs, 5)) << k.path << " " << k.body;
  }
  // The server goes on serving after the writes to gone clients failed.
  engine.set_script(json::parse(R"({"default": {"tokens": [111, 107]}})"));
  wire::Client c(server->port());
  ASSERT_TRUE(c.send(post("/v1/completions", R"({"prompt":"hi"})")));
  std::string reply = c.read_response();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("\"text\":\"ok\""), std::string::npos) << reply;
}

TEST_F(Socket, QueuedStreamTicksAndLeavesWithoutEngineCall) {
  slot_wait_s = 1.0;
  FakeEngine engine;
  engine.set_script(json::parse(R"({"default": {"tokens": [1, 2, 3, 4, 5, 6, 7, 8], "gap_ms": 450}})"));
  make_pool(1, engine.addr(), quiet());
  serve();
  wire::Client holder(server->port());
  ASSERT_TRUE(holder.send(post("/v1/completions", R"({"prompt":"hold"})")));
  ASSERT_TRUE(engine.wait_records("gen", 1, 5));

  // A queued stream: one empty-content chunk at once, then about one a second.
  wire::Client queued(server->port());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(queued.send(post("/v1/chat/completions", kChatStream)));
  std::vector<double> at;
  std::string seen;
  while (at.size() < 3) {
    char block[4096];
    long n = platform::recv_some(queued.sock, block, sizeof block);
    ASSERT_GT(n, 0);
    seen.append(block, static_cast<size_t>(n));
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    while (count_of(seen, "data: ") > at.size()) at.push_back(t);
  }
  EXPECT_LT(at[0], 0.5);
  EXPECT_GT(at[2] - at[0], 1.5);
  EXPECT_LT(at[2] - at[0], 3.5);
  EXPECT_EQ(count_of(seen, "\"delta\": {\"role\": \"assistant\", \"content\": \"\"}"), 1u) << seen;
  EXPECT_EQ(count_of(seen, "\"delta\": {\"content\": \"\"}"), 2u) << seen;

  // It leaves while still queued: no engine request follows.
  queued.close();
  std::string held = holder.read_response();
  EXPECT_TRUE(held.starts_with("HTTP/1.1 200"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(engine.counters().gens, 1);
}

// Counts past the 64-bit range in the engine's D line: every usage total,
// whole and streamed, stops at the largest value instead of wrapping.
TEST_F(Socket, UsageTotalsNeverWrap) {
  FakeEngine engine;
  make_pool(1, engine.addr(), quiet());
  serve();
  engine.set_script(
      json{{"default",
            {{"tokens", {111, 107}},
             {"counters", {{"prompt_tokens", "99999999999999999999"}, {"gen_tokens", "18446744073709551617"}}}}}});
  const std::string chat = R"({"messages":[{"role":"user","content":"hi"}],"enable_thinking":false)";
  const std::string usage = R"(,"stream":true,"stream_options":{"include_usage":true}})";
  const struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"/v1/chat/completions", chat + "}"},      {"/v1/chat/completions", chat + usage},
      {"/v1/completions", R"({"prompt":"hi"})"}, {"/v1/completions", R"({"prompt":"hi")" + usage},
      {"/v1/responses", R"({"input":"hi"})"},    {"/v1/responses", R"({"input":"hi","stream":true})"},
  };
  const std::regex total(R"re("total_tokens": ?(-?[0-9]+))re");
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.path) + " " + cs.body);
    wire::Client c(server->port());
    ASSERT_TRUE(c.send(post(cs.path, cs.body)));
    const std::string reply = c.read_response();
    auto it = std::sregex_iterator(reply.begin(), reply.end(), total);
    ASSERT_NE(it, std::sregex_iterator()) << reply;
    for (; it != std::sregex_iterator(); ++it) EXPECT_EQ((*it)[1].str(), "9223372036854775807") << reply;
  }
}

// A client that leaves while its images are still going to the engine (which
// stopped reading them, or reads them slowly) is seen within seconds: the
// slot is free, nothing is recorded, and the next chat answers on a new
// connection. A stream gets its first chunk about one check interval into the
// upload and a keep-alive every interval after it, also when each of several
// frames goes out in less than an interval. A client that only half-closed
// still reads its reply, which ends as a cancelled run does.
TEST_F(Socket, ClientLeavingDuringTheImageUploadFreesTheSlot) {
  // 1024 x 1024: a frame of 24 MiB, far more than the socket buffers hold.
  const std::string png =
      image_test::rgb_png(1024, 1024, [](uint32_t x, uint32_t y, int c) { return (x * 7 + y * 3 + c) & 255; });
  const std::string image_part =
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + image_test::base64(png) + R"("}})";
  auto image_chat = [&](int images, bool stream) {
    std::string content = R"({"type":"text","text":"hi"})";
    for (int i = 0; i < images; ++i) content += "," + image_part;
    return R"({"messages":[{"role":"user","content":[)" + content + R"(]}],"enable_thinking":false)" +
           (stream ? R"(,"stream":true})" : "}");
  };
  enum class Leave { close, half_close };
  struct Case {
    const char* what;
    json upload;
    int images;
    double poll_s;   // the liveness check's interval
    double leave_s;  // after the upload started
    bool stream;
    size_t keep_alives;  // at least, before it leaves
    Leave leave;
  };
  // 8 frames read at 40 MB/s: each goes out in about 0.6 s, the upload takes about 5 s.
  const json fast = {{"bytes_per_s", 40000000}};
  const Case cases[] = {
      {"stalled, whole", {{"stall", true}}, 1, 0.2, 1.0, false, 0, Leave::close},
      {"stalled, stream", {{"stall", true}}, 1, 0.2, 1.0, true, 2, Leave::close},
      {"slow, whole", {{"bytes_per_s", 1 << 20}}, 1, 0.2, 1.0, false, 0, Leave::close},
      {"slow, stream", {{"bytes_per_s", 1 << 20}}, 1, 0.2, 1.0, true, 2, Leave::close},
      {"8 images, whole", fast, 8, 1.0, 2.0, false, 0, Leave::close},
      {"8 images, stream", fast, 8, 1.0, 2.5, true, 1, Leave::close},
      {"stalled, whole, half-closed", {{"stall", true}}, 1, 0.2, 1.0, false, 0, Leave::half_close},
  };
  FakeEngine engine;
  gen_test::Allowances a;
  a.next_reply_s = 60;  // the send allowance is not what ends a run here
  make_pool(1, engine.addr(), a);
  context_len = 65536;  // room for 8 images
  serve();
  auto busy = [] {
    MutexLock lk(slot_mutex);
    return slots_active > 0;
  };
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  size_t uploads = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    engine_clients[0]->alive_poll_s = cs.poll_s;
    engine.set_script(json{{"upload", cs.upload}, {"default", {{"tokens", {111, 107}}}}});
    std::string whole_reply;
    {
      wire::Client c(server->port());
      ASSERT_TRUE(c.send(post("/v1/chat/completions", image_chat(cs.images, cs.stream))));
      ASSERT_TRUE(engine.wait_records("upload", ++uploads, 30));
      const Clock::time_point upload_seen = Clock::now();
      // Seconds after upload_seen at which each event arrived.
      std::vector<double> events;
      std::string seen;
      while (seconds_since(upload_seen) < cs.leave_s) {
        const int wait_ms = static_cast<int>((cs.leave_s - seconds_since(upload_seen)) * 1000) + 1;
        if (!cs.stream || platform::poll_socket(c.sock, true, false, wait_ms) <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
          continue;
        }
        char block[4096];
        const long n = platform::recv_some(c.sock, block, sizeof block);
        ASSERT_GT(n, 0) << seen;
        seen.append(block, static_cast<size_t>(n));
        while (events.size() < count_of(seen, "data: ")) events.push_back(seconds_since(upload_seen));
      }
      if (cs.stream) {
        // Chunks arrive while the frames are still being sent: the first
        // (with the head) one interval in, then a keep-alive every interval.
        EXPECT_GE(events.size(), cs.keep_alives + 1) << seen;
        if (!events.empty()) EXPECT_LE(events[0], cs.poll_s + 0.5) << seen;
        for (size_t i = 1; i < events.size(); ++i) EXPECT_LE(events[i] - events[i - 1], cs.poll_s + 0.5) << i;
        if (!events.empty()) EXPECT_EQ(count_of(seen, "\"delta\": {\"content\": \"\"}"), events.size() - 1) << seen;
      }
      EXPECT_TRUE(busy());
      if (cs.leave == Leave::half_close) {
        c.finish_sending();
        whole_reply = c.read_response();
      }
    }
    const Clock::time_point closed_at = Clock::now();
    EXPECT_TRUE(wire::wait_for([&] { return !busy(); }, 20000));
    EXPECT_LT(seconds_since(closed_at), 3.0);
    EXPECT_TRUE(records_of(req_seq.load()).empty()) << "a record for a run whose client left";
    if (cs.leave == Leave::half_close) {
      EXPECT_NE(whole_reply.find("\"finish_reason\":\"stop\""), std::string::npos) << whole_reply;
    }
    const int accepts = engine.counters().accepts;

    wire::Client next(server->port());
    ASSERT_TRUE(next.send(post("/v1/completions", R"({"prompt":"hi"})")));
    const std::string reply = next.read_response();
    EXPECT_NE(reply.find("\"text\":\"ok\""), std::string::npos) << reply;
    EXPECT_EQ(engine.counters().accepts, accepts + 1) << "the next run connects anew";
  }
  // The text chats only: no upload was read whole.
  EXPECT_EQ(engine.counters().gens, static_cast<int>(std::size(cases)));
  EXPECT_EQ(engine.counters().x_lines, 0);
}

}  // namespace
