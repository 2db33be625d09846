// The poller against the stand-in engine's SNAP replies over real sockets:
// speed text, freshness, failures, and the request protocol.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "app/tray/speed.h"
#include "fake_engine/fake_engine.h"
#include "tray/recording_shell.h"

namespace {

// Fixed clock value in milliseconds. Snapshot stamps are built relative to it, so each case's age
// is exact: a stamp of kNow - 6000 is read as 6000 ms old.
const uint64_t kNow = 1700000000000ull;

// Adds a fake engine listening on a real port to TrayFixture. The engine address points the tray
// at that port, and next_status makes the status stub report running.
struct PollFixture : TrayFixture {
  fake::FakeEngine engine;
  std::string host = "127.0.0.1";
  uint64_t now = kNow;

  // The lambdas capture `this`, so a test that changes `host` or `now` after construction changes
  // what the tray reads on its next call.
  explicit PollFixture(fake::json script, bool english = true) : TrayFixture(english), engine(std::move(script)) {
    tray.now_ms = [this] { return now; };
    tray.context.engine_address = [this] { return std::make_pair(host, engine.port()); };
    next_status = engine_state(EngineState::running);
  }

  // Runs one poll synchronously on the test thread, setting the flag that tray_request_poll would
  // set. It checks the request was consumed, an update is pending and post_status was called
  // exactly once. It returns the posted speed text as UTF-8.
  std::string poll() {
    tray.poll_requested = true;
    tray_poll_once(tray);
    EXPECT_FALSE(tray.poll_requested);
    EXPECT_TRUE(tray.update_pending);
    EXPECT_EQ(shell.posts, 1);
    return platform::wide_to_utf8(tray.posted_speed);
  }
};

// A script whose SNAP reply is `line`, sent exactly as given.
fake::json raw(const std::string& line) { return {{"snap", {{"raw", line}}}}; }
// For example, stamped(kNow, "2 0") gives "P 1700000000000 2 0".
std::string stamped(uint64_t stamp, const std::string& rest) { return "P " + std::to_string(stamp) + " " + rest; }

// The fields after the stamp are read by position. A leading 2 gives the "tg" text from the sixth
// field with acceptance from the last field. A leading 1 gives the "pp" text from the third field
// with the fourth and fifth as progress. Exact halves do not round up: 42.25 shows as 42.2 and
// 512.5 as 512. Age is accepted up to and including 6000 ms, and a stamp in the future is
// rejected.
TEST(TrayPoller, SpeedTextFromTheSnapshot) {
  struct Case {
    const char* name;
    fake::json script;
    bool english;
    std::string want;
  } cases[] = {
      {"decode with acceptance", raw(stamped(kNow - 100, "2 0 512.5 100 200 42.25 0 87.25")), true,
       "tg 42.2 tok/s \u00b7 accept 87.2%"},
      {"decode with acceptance, Chinese", raw(stamped(kNow, "2 0 0 0 0 42.25 0 75.5")), false,
       "tg 42.2 tok/s \u00b7 接受率 75.5%"},
      {"prefill", raw(stamped(kNow, "1 0 512.5 9999 1234567 0 0 -1")), true, "pp 512 tok/s \u00b7 9999/1235K"},
      {"no acceptance", raw(stamped(kNow, "2 0 0 0 0 42.25 0 -1")), true, "tg 42.2 tok/s"},
      {"acceptance not a number", raw(stamped(kNow, "2 0 0 0 0 42.25 0 nan")), true, "tg 42.2 tok/s"},
      {"6000 ms old", raw(stamped(kNow - 6000, "2 0 0 0 0 1 0 -1")), true, "tg 1.0 tok/s"},
      {"6001 ms old", raw(stamped(kNow - 6001, "2 0 0 0 0 1 0 -1")), true, ""},
      {"from the future", raw(stamped(kNow + 1, "2 0 0 0 0 1 0 -1")), true, ""},
      {"phase 0", raw(stamped(kNow, "0 0 0 0 0 1 0 -1")), true, ""},
      {"short reply", raw(stamped(kNow, "2 0 512.5 100 200")), true, ""},
      {"not a P line", raw("ERR busy"), true, ""},
      {"over 255 bytes: only the first 255 are read",
       raw(stamped(kNow, "2 " + std::string(250, '0') + " 0 0 0 1 0 -1")), true, ""},
      {"under 255 bytes", raw(stamped(kNow, "2 " + std::string(200, '0') + " 0 0 0 1 0 -1")), true, "tg 1.0 tok/s"},
      {"a 95-unit cut", raw(stamped(kNow, "2 0 0 0 0 1e90 0 -1")), true, "cut"},
      {"hung engine", {{"connection", "silent"}}, true, ""},
  };
  // A fresh fixture and engine for each case, so the accept count starts at zero.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollFixture f(c.script, c.english);
    std::string speed = f.poll();
    // "cut" is a sentinel. A speed of 1e90 prints more digits than the limit allows, so only the
    // 95-byte length and the prefix are checked.
    if (c.want == "cut") {
      EXPECT_EQ(speed.size(), 95u);
      EXPECT_EQ(speed.substr(0, 3), "tg ");
    } else {
      EXPECT_EQ(speed, c.want);
    }
    // Even a bad, short or missing reply keeps the running state and still makes exactly one
    // connection; only the speed text goes empty.
    EXPECT_EQ(f.tray.posted_status.state, EngineState::running);
    EXPECT_EQ(f.engine.counters().accepts, 1);
  }
}

// A busy engine answers 300 ms after the request with a snapshot taken 100 ms
// before its answer: the clock is read once the reply is in, so the snapshot
// is 100 ms old, not 200 ms in the future.
TEST(TrayPoller, SnapshotAgeCountsFromTheReply) {
  PollFixture f(raw(stamped(kNow + 200, "2 0 0 0 0 42.25 0 -1")));
  // The clock answers kNow until the fake engine has recorded a command, and kNow + 300 after
  // that. The kNow + 200 stamp is therefore compared against kNow + 300.
  f.tray.now_ms = [&f] { return f.engine.records("command").empty() ? kNow : kNow + 300; };
  EXPECT_EQ(f.poll(), "tg 42.2 tok/s");
}

// In each case the poll still posts the state the status stub returned, with an empty speed, and
// never dials the engine.
TEST(TrayPoller, NoConnectionUnlessRunningOrForANameHost) {
  struct Case {
    EngineStatus status;
    std::string host;
  } cases[] = {
      {engine_state(EngineState::stopped), "127.0.0.1"},
      {engine_state(EngineState::exited), "127.0.0.1"},
      {engine_state(EngineState::starting), "127.0.0.1"},
      {engine_state(EngineState::running), "localhost"},
  };
  for (const Case& c : cases) {
    // With an empty script, any connection would still be counted, so an accept count of 0 shows
    // none was made.
    PollFixture f(fake::json::object());
    f.next_status = c.status;
    f.host = c.host;
    EXPECT_EQ(f.poll(), "");
    EXPECT_EQ(f.tray.posted_status.state, c.status.state);
    EXPECT_EQ(f.engine.counters().accepts, 0) << name(c.status.state) << " " << c.host;
  }
}

// With the empty script the expected text comes from the fake engine's own reply. Wall time is
// used so its freshness is judged against the real clock.
TEST(TrayPoller, ListenAddressMeansLoopback) {
  PollFixture f(fake::json::object());
  f.host = "0.0.0.0";
  f.tray.now_ms = [] {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  EXPECT_EQ(f.poll(), "tg 42.2 tok/s \u00b7 accept 75.5%");
}

// The silent engine keeps the first poll hanging while more requests arrive.
TEST(TrayPoller, RequestsWhilePendingAreDroppedAndQuitEndsTheThread) {
  PollFixture f(fake::json{{"connection", "silent"}});
  std::thread poller(tray_poll_thread, std::ref(f.tray));
  tray_request_poll(f.tray);
  // Gives the poller thread time to start the first, hanging poll before the extra requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tray_request_poll(f.tray);  // during the hung poll: dropped
  tray_request_poll(f.tray);
  // Waits up to 300 × 10 ms = 3 s for the hung poll to give up and post.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> lk(f.tray.mutex);
      if (f.tray.update_pending) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lk(f.tray.mutex);
    EXPECT_TRUE(f.tray.update_pending);
    // Still false after the hung poll shows the two requests made during it were not queued for a
    // later poll.
    EXPECT_FALSE(f.tray.poll_requested);
    f.tray.quitting = true;
  }
  // Wakes the poller thread if it is waiting on the condition variable, so it can see `quitting`.
  f.tray.cv.notify_one();
  poller.join();
  // One post and one accepted connection: only the first request was served.
  EXPECT_EQ(f.shell.posts, 1);
  EXPECT_EQ(f.engine.counters().accepts, 1);
  tray_request_poll(f.tray);  // after quitting: dropped too
  EXPECT_FALSE(f.tray.poll_requested);
}

// Counts below 10000 print as they are. Larger ones are divided by 1000 and rounded half up: 10499
// gives 10K and 10500 gives 11K. UINT64_MAX (18446744073709551615) gives 18446744073709552K with
// no wraparound.
TEST(TrayPoller, FormatCount) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0"},
               {9999, "9999"},
               {10000, "10K"},
               {10499, "10K"},
               {10500, "11K"},
               {1234567, "1235K"},
               {UINT64_MAX, "18446744073709552K"}};
  for (const Case& c : cases) EXPECT_EQ(format_count(c.n), c.want) << c.n;
}

}  // namespace
