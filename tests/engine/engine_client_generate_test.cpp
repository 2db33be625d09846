// EngineClient::generate against the stand-in engine, with lowered allowances.
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine_client.h"
#include "engine/raw_peer.h"
#include "fake_engine/fake_engine.h"
#include "http/io.h"

namespace {

using fake::FakeEngine;
using fake::json;

// The GEN line checked later, "GEN 6 100 2 248046 248044 3 1 2 3", shows id 6, the budget of 100,
// two stop ids and the three default prompt tokens.
EngineRequest request(int64_t id, std::vector<int32_t> prompt = {1, 2, 3}, int32_t budget = 100) {
  EngineRequest r;
  r.id = id;
  r.max_new = budget;
  r.stop_ids = {248046, 248044};
  r.prompt = std::move(prompt);
  return r;
}

// Pairs the result with the wall time that generate took, measured with mono_seconds.
struct Outcome {
  EngineResult res;
  double seconds = 0;
};

Outcome run(EngineClient& c, const EngineRequest& r, const EngineClient::TokenFn& on_token = nullptr,
            const EngineClient::AliveFn& alive = nullptr, const EngineClient::WaitFn& before_wait = nullptr) {
  double t0 = mono_seconds();
  Outcome out;
  out.res = c.generate(r, on_token, alive, before_wait);
  out.seconds = mono_seconds() - t0;
  return out;
}

// X lines the engine saw for request `id` (after giving stragglers a moment).
// The "X" lines the engine has recorded for `id`, once `want` of them have
// arrived (a busy machine may take seconds) and 100 ms more for any beyond.
size_t x_count(FakeEngine& fe, int64_t id, size_t want) {
  auto count = [&] {
    size_t n = 0;
    for (const json& r : fe.records("x"))
      if (r["id"] == id) ++n;
    return n;
  };
  // With want 0 the loop exits at once and only the 100 ms wait applies, which catches an X that
  // should not exist.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count() < want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return count();
}

TEST(Generate, TokensDoneLineAndReuse) {
  // The first reply's logprobs hold a non-number and lack a third entry, and both read as 0. The
  // second reply's done line supplies, by the later checks, finish "length", cached_tokens 80 and
  // mtp_proposed 40.
  FakeEngine fe(json{{"replies",
                      {json{{"tokens", {11, 12, 13}}, {"logprobs", {-0.5, "junk"}}},
                       json{{"tokens", {5}}, {"done_raw", "length 120 50 33.5 210.25 1 12 30 80 40"}}}}});
  EngineClient c;
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  std::vector<int32_t> seen;
  Outcome a = run(c, request(1, {4, 5, 6, 7}), [&](int32_t t, float) {
    seen.push_back(t);
    return true;
  });
  EXPECT_TRUE(a.res.done);
  EXPECT_FALSE(a.res.timed_out);
  EXPECT_EQ(a.res.finish, "done");
  EXPECT_EQ(a.res.tokens, (std::vector<int32_t>{11, 12, 13}));
  // The logprobs are padded to the token count, with 0 for the non-number and the absent entry.
  EXPECT_EQ(a.res.logprobs, (std::vector<float>{-0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(seen, a.res.tokens);
  EXPECT_EQ(a.res.prompt_tokens, 4);
  EXPECT_EQ(a.res.gen_tokens, 3);
  EXPECT_TRUE(c.connected());

  // The second request uses the same connection; accepts staying at 1 confirms no reconnect.
  Outcome b = run(c, request(2));
  EXPECT_TRUE(b.res.done);
  EXPECT_EQ(b.res.finish, "length");
  EXPECT_EQ(b.res.tokens, (std::vector<int32_t>{5}));
  EXPECT_EQ(b.res.cached_tokens, 80);
  EXPECT_EQ(b.res.mtp_proposed, 40);
  EXPECT_EQ(fe.counters().accepts, 1);
  EXPECT_EQ(fe.counters().violations, 0);
  // Runs that end normally send no X line.
  EXPECT_TRUE(fe.records("x").empty());
}

TEST(Generate, NoiseAndWriteSizesDoNotChangeTheResult) {
  // Each write pattern and the noise lines change only how the reply reaches the client, so the
  // result must be identical.
  const json writes[] = {"byte", "line", 3, 1000};
  for (const json& w : writes) {
    FakeEngine fe(json{{"default",
                        {{"tokens", {7, 8, 9, 10}},
                         {"logprob", -1.25},
                         {"write", w},
                         {"noise", {{"foreign", true}, {"tt", true}, {"empty", true}, {"crlf", true}}}}}});
    EngineClient c;
    ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
    Outcome r = run(c, request(5));
    EXPECT_TRUE(r.res.done) << w.dump();
    EXPECT_EQ(r.res.finish, "done") << w.dump();  // "done\r" would be a different word
    EXPECT_EQ(r.res.tokens, (std::vector<int32_t>{7, 8, 9, 10})) << w.dump();
    EXPECT_EQ(r.res.logprobs, (std::vector<float>(4, -1.25f))) << w.dump();
  }
}

TEST(Generate, BytesAfterTheDoneLineAreIgnoredNextTime) {
  RawPeer peer;
  EngineClient c;
  ASSERT_TRUE(c.connect(peer.addr(), nullptr, 1.0));
  ASSERT_TRUE(peer.accept());
  std::thread engine([&] {
    peer.recv_line();
    // The stray "T 1 99" and "D 1 done" for request 1 reach the socket after its done line, so
    // request 2 has to skip them and still get only token 7.
    peer.send("T 1 5\nD 1 done 3 1\nT 1 99\nD 1 done\n");
    peer.recv_line();
    peer.send("T 2 7\nD 2 done 3 1\n");
  });
  Outcome a = run(c, request(1));
  Outcome b = run(c, request(2));
  engine.join();
  EXPECT_EQ(a.res.tokens, (std::vector<int32_t>{5}));
  EXPECT_TRUE(b.res.done);
  EXPECT_EQ(b.res.tokens, (std::vector<int32_t>{7}));
}

TEST(Generate, FirstReplyAllowanceAndPerLineDeadlines) {
  struct Case {
    const char* what;
    json reply;
    bool done;
    size_t tokens;
  };
  // With allowances of 0.6 s and 0.25 s: a 400 ms first delay and 120 ms gaps pass; 1200 ms times
  // out with 0 tokens; a 600 ms gap times out after 1 token; and no done line times out after its
  // single token.
  const Case cases[] = {
      // The first line may take the first-reply allowance (0.6 s) ...
      {"slow first token", json{{"tokens", {1, 2}}, {"first_delay_ms", 400}}, true, 2},
      // ... and every later line renews the shorter one (0.25 s).
      {"steady stream", json{{"tokens", {1, 2, 3, 4, 5, 6, 7, 8}}, {"gap_ms", 120}}, true, 8},
      {"first token too late", json{{"tokens", {1}}, {"first_delay_ms", 1200}}, false, 0},
      {"gap too long", json{{"tokens", {1, 2, 3}}, {"gap_ms", 600}}, false, 1},
      {"no done line", json{{"tokens", {1}}, {"done", false}}, false, 1},
  };
  // Each case gets its own id (11, 12, ...) so x_count counts only that case's X lines.
  int64_t id = 10;
  for (const Case& cs : cases) {
    FakeEngine fe(json{{"default", cs.reply}});
    EngineClient c;
    c.first_reply_timeout_s = 0.6;
    c.next_reply_timeout_s = 0.25;
    ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
    Outcome r = run(c, request(++id));
    EXPECT_EQ(r.res.done, cs.done) << cs.what;
    EXPECT_EQ(r.res.timed_out, !cs.done) << cs.what;
    EXPECT_EQ(r.res.tokens.size(), cs.tokens) << cs.what;
    // A timed-out run leaves the client disconnected; a finished one keeps the connection.
    EXPECT_EQ(c.connected(), cs.done) << cs.what;
    EXPECT_EQ(x_count(fe, id, cs.done ? 0u : 1u), cs.done ? 0u : 1u) << cs.what;
    // Even the 1200 ms case must end at the 0.6 s allowance, well under 2 s.
    EXPECT_LT(r.seconds, 2.0) << cs.what;
  }
}

TEST(Generate, AliveFalseSendsOneCancel) {
  // 100000 tokens 10 ms apart would run far past the 1 s bound, so only the cancel can end this
  // run.
  FakeEngine fe(json{{"default", {{"flood", {{"count", 100000}}}, {"gap_ms", 10}}}});
  EngineClient c;
  c.alive_poll_s = 0.05;
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  int calls = 0;
  // alive says yes on calls 1 to 3 and no on the 4th; at one poll per 0.05 s that is about 0.2 s,
  // hence the 0.19 s lower bound.
  Outcome r = run(c, request(3), nullptr, [&] { return ++calls < 4; });
  EXPECT_EQ(calls, 4);  // not asked again after it said no
  EXPECT_TRUE(r.res.done);
  EXPECT_EQ(r.res.finish, "cancel");
  EXPECT_GE(r.seconds, 0.19);
  EXPECT_LT(r.seconds, 1.0);
  EXPECT_EQ(x_count(fe, 3, 1u), 1u);
  // A cancel answered with a done line leaves the connection usable.
  EXPECT_TRUE(c.connected());
}

TEST(Generate, AliveIsPolledWhileTheEngineIsSilent) {
  // The first token would come only after 5 s, so any cancel has to come from polls made during
  // the silence; the third poll says no at about 0.15 s.
  FakeEngine fe(json{{"default", {{"tokens", {1}}, {"first_delay_ms", 5000}}}});
  EngineClient c;
  c.alive_poll_s = 0.05;
  c.cancel_grace_s = 0.3;
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  int calls = 0;
  Outcome r = run(c, request(4), nullptr, [&] { return ++calls < 3; });
  // The engine answers the X at once, before its first token.
  EXPECT_TRUE(r.res.done);
  EXPECT_EQ(r.res.finish, "cancel");
  EXPECT_LT(r.seconds, 1.0);
  EXPECT_EQ(x_count(fe, 4, 1u), 1u);
}

TEST(Generate, OnTokenFalseKeepsLaterTokensButStopsCallbacks) {
  // The engine keeps sending after the cancel, so tokens that arrive after on_token refuses are
  // still collected.
  FakeEngine fe(json{{"default",
                      {{"flood", {{"count", 50}, {"ids", {100, 101, 102}}}},
                       {"gap_ms", 5},
                       {"cancel", {{"mode", "after_tokens"}, {"tokens", 3}}}}}});
  EngineClient c;
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  int calls = 0;
  // On the 5th token the callback returns false; calls stays at 5, so it is never called again.
  Outcome r = run(c, request(9), [&](int32_t, float) { return ++calls < 5; });
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(r.res.done);
  EXPECT_EQ(r.res.finish, "cancel");
  // At least the 5 tokens up to the refusal plus the 3 the cancel setting names; the upper bound
  // leaves room for tokens already in flight.
  EXPECT_GE(r.res.tokens.size(), 8u);  // tokens after the cancel are kept
  EXPECT_LE(r.res.tokens.size(), 12u);
  EXPECT_EQ(r.res.tokens.size(), r.res.logprobs.size());
  EXPECT_EQ(x_count(fe, 9, 1u), 1u);
}

TEST(Generate, CancelGrace) {
  struct Case {
    const char* what;
    json cancel;
    int count;
    bool done;
    const char* finish;
  };
  // With a 0.4 s grace: a done line after 100 ms ends as a cancel; 1500 ms or never times out; an
  // ignored cancel ends normally when the stream's remaining tokens, 20 ms apart, all arrive
  // within the grace, and times out when a stream of 60 (about 1.2 s) outlasts it.
  const Case cases[] = {
      {"done line within the grace", json{{"mode", "delay"}, {"delay_ms", 100}}, 40, true, "cancel"},
      {"done line after the grace", json{{"mode", "delay"}, {"delay_ms", 1500}}, 40, false, ""},
      {"no done line at all", json{{"mode", "never"}}, 40, false, ""},
      {"cancel ignored, stream ends in time", json{{"mode", "ignore"}}, 10, true, "done"},
      {"cancel ignored, stream outlasts the grace", json{{"mode", "ignore"}}, 60, false, ""},
  };
  int64_t id = 40;
  for (const Case& cs : cases) {
    FakeEngine fe(json{{"default", {{"flood", {{"count", cs.count}}}, {"gap_ms", 20}, {"cancel", cs.cancel}}}});
    EngineClient c;
    c.cancel_grace_s = 0.4;
    // The 5 s reply allowance is far above the grace, so only the grace can end these runs within
    // the 1.5 s bound.
    c.next_reply_timeout_s = 5;
    ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
    int n = 0;
    // The callback refuses the 2nd token, which starts the cancel.
    Outcome r = run(c, request(++id), [&](int32_t, float) { return ++n < 2; });
    EXPECT_EQ(r.res.done, cs.done) << cs.what;
    EXPECT_EQ(r.res.finish, cs.finish) << cs.what;
    EXPECT_EQ(r.res.timed_out, !cs.done) << cs.what;
    EXPECT_EQ(c.connected(), cs.done) << cs.what;
    EXPECT_EQ(x_count(fe, id, 1u), 1u) << cs.what;  // never a second X after the grace
    EXPECT_LT(r.seconds, 1.5) << cs.what;
  }
}

TEST(Generate, LostConnectionClosesWithoutTimeout) {
  // The connection closes before the first token, after 2 tokens, or in the middle of a line after
  // 1 token.
  const json faults[] = {json{{"close", "before_first"}}, json{{"close", "after_tokens"}, {"tokens", 2}},
                         json{{"close", "mid_line"}, {"tokens", 1}}};
  for (const json& f : faults) {
    FakeEngine fe(json{{"default", {{"tokens", {1, 2, 3, 4}}, {"fault", f}}}});
    EngineClient c;
    ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
    Outcome r = run(c, request(2));
    EXPECT_FALSE(r.res.done) << f.dump();
    EXPECT_FALSE(r.res.timed_out) << f.dump();
    EXPECT_FALSE(c.connected()) << f.dump();
    // At most 2 tokens: a line cut short is not counted as a token.
    EXPECT_LE(r.res.tokens.size(), 2u) << f.dump();
    // A lost connection sends no X.
    EXPECT_EQ(x_count(fe, 2, 0u), 0u) << f.dump();
  }
  // A client that never connected gives the same not done, not timed out result.
  EngineClient closed;
  Outcome r = run(closed, request(1));
  EXPECT_FALSE(r.res.done);
  EXPECT_FALSE(r.res.timed_out);
}

// A connection dropped from another thread (the engine's end) ends the run
// at once as a lost connection, whether it waits in one long wait or polls
// its client, before or after the first token; an idle client just closes.
TEST(Generate, DroppedConnectionEndsTheRunAsLost) {
  struct Case {
    const char* what;
    json reply;
    bool polling;
  } cases[] = {
      {"silent, one long wait", json{{"silent", true}}, false},
      {"silent, polling", json{{"silent", true}}, true},
      {"after a token, polling", json{{"tokens", {1, 2}}, {"gap_ms", 60000}}, true},
  };
  int64_t id = 60;
  for (const Case& cs : cases) {
    FakeEngine fe(json{{"default", cs.reply}});
    EngineClient c;
    c.alive_poll_s = 0.05;
    ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
    std::thread dropper([&] {
      // Waits until the engine has recorded the GEN line, so the drop lands during the run and not
      // before it.
      fe.wait_records("gen", 1, 10.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.drop_connection();
    });
    // The polling cases pass an alive callback that always says yes, so the run waits in
    // alive_poll_s steps instead of one long wait; the drop must end both kinds.
    Outcome r = run(c, request(++id), nullptr, cs.polling ? EngineClient::AliveFn([] { return true; }) : nullptr);
    dropper.join();
    EXPECT_FALSE(r.res.done) << cs.what;
    EXPECT_FALSE(r.res.timed_out) << cs.what;
    EXPECT_FALSE(c.connected()) << cs.what;
    // The third case's 60 s gap would otherwise hold the run far past 5 s.
    EXPECT_LT(r.seconds, 5.0) << cs.what;
  }
  FakeEngine fe;
  EngineClient idle;
  ASSERT_TRUE(idle.connect(fe.addr(), nullptr, 1.0));
  idle.drop_connection();
  EXPECT_FALSE(idle.connected());
}

TEST(Generate, ImageFramesFollowTheLineInOrder) {
  FakeEngine fe;
  EngineClient c;
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  EngineRequest r = request(6);
  // Patches per grid are the product of its numbers, 1*4*6 = 24 and 1*2*2 = 4, and each patch is
  // 1536 floats: 24 * 1536 * 4 = 147456 bytes and 4 * 1536 * 4 = 24576, as the frames below
  // expect.
  r.grids = {{1, 4, 6}, {1, 2, 2}};
  r.images = {ImagePixels(24 * 1536, 0.0f), ImagePixels(4 * 1536, 0.0f)};
  // Distinct, non-zero patterns, so swapped or reordered payloads change the checksum.
  for (size_t i = 0; i < r.images[0].size(); ++i) r.images[0][i] = static_cast<float>(i % 251) * 0.5f;
  for (size_t i = 0; i < r.images[1].size(); ++i) r.images[1][i] = -static_cast<float>(i % 13);
  Outcome out = run(c, r);
  EXPECT_TRUE(out.res.done);
  auto gens = fe.records("gen");
  ASSERT_EQ(gens.size(), 1u);
  const json& g = gens[0];
  // After the prompt come "MROPE", the grid count and each grid's three numbers, then "VIMG" with
  // the frame count.
  EXPECT_EQ(g["line"], "GEN 6 100 2 248046 248044 3 1 2 3 MROPE 2 1 4 6 1 2 2 VIMG 2");
  EXPECT_EQ(g["frames"], json::parse(R"([{"patches":24,"bytes":147456},{"patches":4,"bytes":24576}])"));
  EXPECT_TRUE(g["violations"].empty()) << g["violations"].dump();
  // Payload bytes in order, little-endian floats.
  uint64_t sum = 1469598103934665603ull;
  for (const auto& img : r.images) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(img.data());
    for (size_t i = 0; i < img.size() * 4; ++i) {
      sum ^= p[i];
      sum *= 1099511628211ull;
    }
  }
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(sum));
  EXPECT_EQ(g["checksum"], hex);
}

TEST(Generate, FailedImageCheckSendsNothing) {
  FakeEngine fe;
  EngineClient c;
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  EngineRequest r = request(8);
  r.grids = {{1, 2, 2}};
  // One float more than 4 patches * 1536, so the size check fails and the run ends done with
  // finish "error".
  r.images = {ImagePixels(4 * 1536 + 1, 0.0f)};
  Outcome a = run(c, r);
  EXPECT_TRUE(a.res.done);
  EXPECT_EQ(a.res.finish, "error");
  EngineClient closed;
  // A never-connected client gives the same "error", so the check comes before any use of the
  // connection.
  Outcome b = run(closed, r);
  EXPECT_TRUE(b.res.done);
  EXPECT_EQ(b.res.finish, "error");
  // Gives a stray GEN time to reach the engine before gens is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fe.counters().gens, 0);
  EXPECT_TRUE(c.connected());
}

TEST(Generate, ThrowingCallbackCancelsClosesAndRethrows) {
  // One pass throws from on_token on the 3rd token, the other from alive on its first poll; either
  // way the exception reaches the caller, the connection is closed and exactly one X was sent.
  for (bool from_alive : {false, true}) {
    FakeEngine fe(json{{"default", {{"flood", {{"count", 1000}}}, {"gap_ms", 10}}}});
    EngineClient c;
    c.alive_poll_s = 0.05;
    ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
    int n = 0;
    auto on_token = [&](int32_t, float) -> bool {
      if (!from_alive && ++n == 3) throw std::runtime_error("sink failed");
      return true;
    };
    auto alive = [&]() -> bool {
      if (from_alive) throw std::runtime_error("sink failed");
      return true;
    };
    EXPECT_THROW(c.generate(request(12), on_token, alive), std::runtime_error);
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(x_count(fe, 12, 1u), 1u) << from_alive;
  }
}

// An upload the engine stops reading (a 24 MiB frame: more than the socket
// buffers hold) ends at the send allowance, at a drop from another thread
// (which returns at once), or when the run's client has gone; the connection
// is closed, never left with a frame cut short.
TEST(Generate, StalledUploadEnds) {
  enum Ends { kAllowance, kDrop, kClientGone, kClientCheckThrows };
  struct Case {
    const char* what;
    Ends ends;
  } cases[] = {
      {"send allowance", kAllowance},
      {"dropped", kDrop},
      {"client gone", kClientGone},
      {"client check throws", kClientCheckThrows},
  };
  for (const Case& cs : cases) {
    FakeEngine fe(json{{"connection", "stop_reading"}});
    EngineClient c;
    // Only the allowance case gets 0.3 s; the others get 20 s, so the allowance cannot be what
    // ends them.
    c.next_reply_timeout_s = cs.ends == kAllowance ? 0.3 : 20;
    c.alive_poll_s = 0.05;
    ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
    EngineRequest r = request(3);
    r.grids = {{1, 64, 64}};
    // 64 * 64 * 1536 floats at 4 bytes each is 25165824 bytes, the 24 MiB frame.
    r.images = {ImagePixels(64 * 64 * 1536, 0.0f)};
    const double t0 = mono_seconds();
    // Says yes only during the first 0.3 s after t0.
    auto here = [t0] { return mono_seconds() - t0 < 0.3; };  // the client leaves after 0.3 s
    EngineClient::AliveFn alive;
    if (cs.ends == kClientGone) alive = here;
    if (cs.ends == kClientCheckThrows)
      alive = [&]() -> bool {
        if (!here()) throw std::runtime_error("sink failed");
        return true;
      };
    double drop_s = -1, dropped_at = 0;
    std::thread dropper([&] {
      if (cs.ends != kDrop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      dropped_at = mono_seconds();
      c.drop_connection();
      drop_s = mono_seconds() - dropped_at;
    });
    Outcome out;
    if (cs.ends == kClientCheckThrows) {
      // Here out keeps its default value, which is what the checks below read.
      EXPECT_THROW(run(c, r, nullptr, alive), std::runtime_error);
    } else {
      out = run(c, r, nullptr, alive);
    }
    const double ended_at = mono_seconds();
    dropper.join();
    EXPECT_FALSE(out.res.done) << cs.what;
    EXPECT_FALSE(out.res.timed_out) << cs.what;
    EXPECT_FALSE(c.connected()) << cs.what;
    EXPECT_LT(ended_at - t0, 3.0) << cs.what;
    if (cs.ends == kDrop) {
      // drop_s is how long drop_connection itself took; under 1 s shows it did not wait for the
      // upload.
      EXPECT_LT(drop_s, 1.0) << "the drop waited for the upload";
      EXPECT_LT(ended_at - dropped_at, 2.0);
    }
  }
}

// The production grace period; CancelGrace drives the mechanism with a short one.
TEST(Generate, DefaultCancelGraceIsTenSeconds) { EXPECT_EQ(EngineClient().cancel_grace_s, 10.0); }

}  // namespace

// The engine sends two tokens and withholds its done line until the HTTP peer has received both
// events, so the run finishes in time only if the writes made by on_token leave before the client
// waits again.
TEST(Generate, StreamWritesOfOneReceiveLeaveBeforeTheNextWait) {
  RawPeer engine_peer, http_peer;
  EngineClient c;
  ASSERT_TRUE(c.connect(engine_peer.addr(), nullptr, 1.0));
  ASSERT_TRUE(engine_peer.accept());
  platform::socket_t client = platform::connect_tcp("127.0.0.1", http_peer.addr().substr(10), 2000, nullptr);
  ASSERT_NE(client, platform::kInvalidSocket);
  ASSERT_TRUE(http_peer.accept());
  std::vector<std::pair<std::string, std::string>> no_headers;
  http::SseStream stream(client, true, {}, no_headers);
  ASSERT_TRUE(stream.send_headers());
  // Reads the header block first, so the later recv gets only the event bytes.
  const std::string head = http_peer.recv(1 << 16, 300);
  // Each event "data: 5" plus two newlines is 9 bytes, sent as a chunk: the size 9, CRLF, the
  // data, CRLF.
  const std::string events = "9\r\ndata: 5\n\n\r\n9\r\ndata: 6\n\n\r\n";
  std::string seen;
  std::thread engine([&] {
    engine_peer.recv_line();
    engine_peer.send("T 1 5\nT 1 6\n");
    // Nothing more until the two events are out: a held write would stall here.
    seen = http_peer.recv(events.size(), 3000);
    engine_peer.send("D 1 done 3 2\n");
  });
  // With a SendBatch in scope, writes can be held. The before_wait callback flushes them; without
  // that, the engine thread would wait its full 3 s for the events and the 2 s bound would fail.
  http::SendBatch batch;
  Outcome o = run(
      c, request(1), [&](int32_t tok, float) { return stream.send_event(std::to_string(tok)); }, nullptr,
      [] { http::SendBatch::flush(); });
  engine.join();
  platform::close_socket(client);
  EXPECT_NE(head.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(seen, events);
  EXPECT_TRUE(o.res.done);
  EXPECT_LT(o.seconds, 2.0);
}
