// Connecting, line framing and command exchanges of the engine client.
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine_client.h"
#include "engine/raw_peer.h"
#include "engine/settings.h"
#include "fake_engine/fake_engine.h"
#include "platform/env.h"

namespace {

using fake::FakeEngine;
using fake::json;

// The address must contain a colon before any socket work starts. Both calls fail at once, and the
// error quotes the input as given, even when it is empty. The 0.05 s bound shows that no connect
// attempt or wait took place.
TEST(EngineConnect, AddressWithoutColonFailsBeforeAnyNetworkCall) {
  EngineClient c;
  std::string err;
  double t0 = mono_seconds();
  EXPECT_FALSE(c.connect("8730", &err, 0.3));
  EXPECT_EQ(err, "expected host:port, got 8730");
  EXPECT_FALSE(c.connect("", &err, 0.3));
  EXPECT_EQ(err, "expected host:port, got ");
  EXPECT_LT(mono_seconds() - t0, 0.05);
  EXPECT_FALSE(c.connected());
  // A null error pointer and a zero timeout still just return false.
  EXPECT_FALSE(c.connect("8730", nullptr, 0));  // no error text wanted
}

TEST(EngineConnect, ClosedPortFailsQuicklyWithWinsockNumber) {
  // The fake engine lives only inside this scope, so its port was just bound and is now closed,
  // and a connect to it is refused.
  int port;
  {
    FakeEngine fe;
    port = fe.port();
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // A positive timeout and a zero timeout are both tried. Each must fail within a second, and the
  // message must carry a number after the fixed "WSA error " prefix; the size check proves
  // something follows the prefix.
  for (double timeout : {0.3, 0.0}) {
    EngineClient c;
    std::string err;
    double t0 = mono_seconds();
    EXPECT_FALSE(c.connect(addr, &err, timeout));
    EXPECT_LT(mono_seconds() - t0, 1.0);
    std::string prefix = "connect(" + addr + ") failed: WSA error ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_GT(err.size(), prefix.size());
  }
}

TEST(EngineConnect, ResolverFailureNamesTheAddress) {
  EngineClient c;
  std::string err;
  // A port that is not numeric makes name resolution fail. The error prefix repeats the whole
  // address as given.
  EXPECT_FALSE(c.connect("127.0.0.1:no-such-service-name", &err, 0.3));
  std::string prefix = "getaddrinfo(127.0.0.1:no-such-service-name): ";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  EXPECT_GT(err.size(), prefix.size());
}

TEST(EngineConnect, ReconnectReplacesTheConnection) {
  FakeEngine fe;
  EngineClient c;
  std::string err;
  ASSERT_TRUE(c.connect(fe.addr(), &err, 0.3)) << err;
  // Connecting a client that is already connected closes its first connection before opening the
  // new one. The fake engine therefore logs one close and two accepts and ends with one open
  // connection.
  ASSERT_TRUE(c.connect(fe.addr(), &err, 0)) << err;
  EXPECT_TRUE(c.connected());
  ASSERT_TRUE(fe.wait_records("close", 1, 2.0));   // the first connection was closed
  ASSERT_TRUE(fe.wait_records("accept", 2, 2.0));  // and the second one accepted
  EXPECT_EQ(fe.counters().open_connections, 1);
  c.close();
  c.close();  // safe when closed
  EXPECT_FALSE(c.connected());
}

// RawPeer lets the test write exact bytes to the client, so each block below checks one framing
// rule of read_line.
TEST(EngineReadLine, Framing) {
  RawPeer peer;
  EngineClient c;
  ASSERT_TRUE(c.connect(peer.addr(), nullptr, 1.0));
  ASSERT_TRUE(peer.accept());
  std::string line;

  // Two lines in one receive, then the peer goes: both lines still come out.
  peer.send("T 1 5\nT 1 6\nabc\r\n");
  // Only '\n' ends a line, so the '\r' of "abc\r\n" stays in the third line.
  ASSERT_TRUE(c.read_line(line, 1.0));
  EXPECT_EQ(line, "T 1 5");
  ASSERT_TRUE(c.read_line(line, 1.0));
  EXPECT_EQ(line, "T 1 6");
  ASSERT_TRUE(c.read_line(line, 1.0));
  EXPECT_EQ(line, "abc\r");

  // One line over two receives.
  peer.send("T 1 ");
  // The rest of the line arrives 80 ms later from another thread. read_line must keep the partial
  // "T 1 " buffered across receives and wait for the rest within its 2 s limit.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    peer.send("7\n\n");
  });
  ASSERT_TRUE(c.read_line(line, 2.0));
  later.join();
  EXPECT_EQ(line, "T 1 7");
  // "7\n\n" holds two line ends: the first completes "T 1 7" and the second gives an empty line.
  ASSERT_TRUE(c.read_line(line, 1.0));
  EXPECT_EQ(line, "");  // empty lines are returned; generate skips them

  // Nothing comes: a time-out keeps the connection.
  double t0 = mono_seconds();
  // With nothing sent, read_line waits the full 0.2 s, returns false, sets timed_out and keeps the
  // connection. A caller can then tell a quiet peer from a lost one.
  EXPECT_FALSE(c.read_line(line, 0.2));
  EXPECT_GE(mono_seconds() - t0, 0.19);
  EXPECT_TRUE(c.timed_out);
  EXPECT_TRUE(c.connected());

  // The peer closes: the client closes too.
  peer.close_conn();
  // When the peer closes, the result is false with timed_out cleared, and the client is
  // disconnected.
  EXPECT_FALSE(c.read_line(line, 2.0));
  EXPECT_FALSE(c.timed_out);
  EXPECT_FALSE(c.connected());
}

// The peer streams 17 MiB with no newline. read_line must give up on the line and close the
// connection before its 10 s limit, and the failure is not reported as a time-out.
TEST(EngineReadLine, EndlessLineBreaksTheConnection) {
  RawPeer peer;
  EngineClient c;
  ASSERT_TRUE(c.connect(peer.addr(), nullptr, 1.0));
  ASSERT_TRUE(peer.accept());
  std::thread writer([&] {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 17; ++i) peer.send(chunk);
  });
  std::string line;
  EXPECT_FALSE(c.read_line(line, 10.0));
  EXPECT_FALSE(c.timed_out);
  EXPECT_FALSE(c.connected());
  writer.join();
}

// Each case scripts one command on a fresh fake engine: "noise" lines are sent before the "raw"
// line. INFO, MEM and CSTAT take the first line that starts with their letter (I, M, C), kept
// whole with any '\r'. PING needs a line that is exactly "PONG", so "PONGS" is skipped and
// "PONG\r" never matches. Every other line is skipped until the wait ends.
TEST(EngineCommand, RepliesChosenByLetter) {
  struct Case {
    const char* name;
    json spec;
    bool ok;
    const char* reply;
  };
  const Case cases[] = {
      {"INFO", json{{"noise", {"T 3 9", "D 3 done", "M 1 2 3", ""}}, {"raw", "I 1 2 65536"}}, true, "I 1 2 65536"},
      {"INFO", json{{"maxctx", 4096}, {"slots", 4}}, true, "I 1 0 4096 0 0 0 0 0 0 4 0 0 0 0"},
      {"MEM", json{{"noise", {"I 9"}}, {"raw", "M 1 10 20\r"}}, true, "M 1 10 20\r"},
      {"CSTAT", json{{"raw", "C hits=3 x"}}, true, "C hits=3 x"},
      {"PING", json::object(), true, ""},
      {"PING", json{{"raw", "PONG\r"}}, false, ""},
      {"PING", json{{"noise", {"PONGS"}}, {"raw", "PONG"}}, true, ""},
      {"INFO", json{{"raw", "M only"}}, false, ""},
      {"INFO", json{{"mode", "none"}}, false, ""},
      {"MEM", json{{"mode", "close"}}, false, ""},
  };
  for (const Case& cs : cases) {
    FakeEngine fe(json{{"commands", {{cs.name, cs.spec}}}});
    EngineClient c;
    // This shortens the reply wait so each failing case ends after 0.3 s.
    c.next_reply_timeout_s = 0.3;
    ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
    // The reply is preset to "unchanged" to detect whether command wrote to it.
    std::string reply = "unchanged", err;
    bool ok = c.command(cs.name, &reply, &err);
    EXPECT_EQ(ok, cs.ok) << cs.name << " " << cs.spec.dump();
    if (ok) {
      std::string want = std::string(cs.name) == "PING" ? "unchanged" : cs.reply;  // PING writes no reply
      EXPECT_EQ(reply, want) << cs.spec.dump();
      EXPECT_TRUE(c.connected());
    } else {
      // Every failure, including an engine that closes the connection, reports the same timeout
      // text and leaves the client disconnected.
      EXPECT_EQ(err, std::string("timeout waiting for ") + cs.name + " reply") << cs.spec.dump();
      EXPECT_FALSE(c.connected()) << cs.spec.dump();
    }
  }
}

// Each helper fails with "not connected" before connect. After connect, each helper sends one
// command, which gives four commands over a single accepted connection.
TEST(EngineCommand, HelpersAndClosedClient) {
  FakeEngine fe;
  EngineClient c;
  std::string reply, err;
  EXPECT_FALSE(c.info(&reply, &err));
  EXPECT_EQ(err, "not connected");
  ASSERT_TRUE(c.connect(fe.addr(), nullptr, 1.0));
  EXPECT_TRUE(c.ping(&err));
  ASSERT_TRUE(c.mem(&reply, &err));
  EXPECT_EQ(reply, "M 1 10 20 30 40 50 60 70 80 90 100 110");
  ASSERT_TRUE(c.cstat(&reply, &err));
  EXPECT_EQ(reply[0], 'C');
  ASSERT_TRUE(c.info(&reply, &err));
  // parse_info_reply reads the context length out of the fake engine's default INFO reply.
  EXPECT_EQ(parse_info_reply(reply).context_len, 262144);
  EXPECT_EQ(fe.counters().commands, 4);
  EXPECT_EQ(fe.counters().accepts, 1);
}

// A restart kills the old socket. The next MEM fails and marks the client disconnected, and only
// the explicit ensure_connected opens a fresh connection for the MEM after it.
TEST(EngineCommand, EngineRestartNeedsOneFailureThenReconnects) {
  FakeEngine fe;
  EngineClient c;
  c.next_reply_timeout_s = 1.0;
  std::string addr = fe.addr(), reply, err;
  ASSERT_TRUE(ensure_connected(c, addr, &err)) << err;
  ASSERT_TRUE(c.mem(&reply, &err));
  ASSERT_TRUE(fe.restart());
  EXPECT_FALSE(c.mem(&reply, &err));  // the old connection is gone
  EXPECT_FALSE(c.connected());
  ASSERT_TRUE(ensure_connected(c, addr, &err)) << err;
  EXPECT_TRUE(c.mem(&reply, &err)) << err;
}

// A dropped control connection is never used again: a drop during a
// command's wait ends the command within a wait round, and one that lands
// after an exchange read its reply but before it let the client go (here
// from a generation's token callback, with the done line already received)
// leaves a connection that the next ensure_connected replaces.
TEST(EngineCommand, DroppedConnectionIsNeverUsedAgain) {
  // MEM is held back for 30 s and the reply wait is 20 s, so only the drop can end this wait. The
  // 3 s bound at 221 proves that the wait notices the drop.
  FakeEngine fe(json{{"commands", {{"MEM", {{"delay_ms", 30000}}}}}});
  EngineClient c;
  c.next_reply_timeout_s = 20;
  std::string reply, err;
  ASSERT_TRUE(ensure_connected(c, fe.addr(), &err)) << err;
  // The dropper waits until the engine has logged the command, so the drop lands while mem is
  // waiting for its reply.
  std::thread dropper([&] {
    fe.wait_records("command", 1, 10.0);
    c.drop_connection();
  });
  double t0 = mono_seconds();
  EXPECT_FALSE(c.mem(&reply, &err));
  dropper.join();
  // A drop is reported with the same text as a silent engine.
  EXPECT_EQ(err, "timeout waiting for MEM reply");
  EXPECT_LT(mono_seconds() - t0, 3.0);
  EXPECT_FALSE(c.connected());

  RawPeer engine;
  ASSERT_TRUE(ensure_connected(c, engine.addr(), &err)) << err;
  ASSERT_TRUE(engine.accept());
  std::thread answer([&] {
    engine.recv_line();
    engine.send("T 1 5\nD 1 done 2 1\n");  // one receive: the done line waits in the buffer
  });
  EngineRequest r;
  r.id = 1;
  r.max_new = 10;
  r.stop_ids = {248046, 248044};
  r.prompt = {1, 2};
  EngineResult res = c.generate(
      r,
      [&](int32_t, float) {
        // drop_connection runs on another thread while generate is inside its token callback.
        // generate still finishes, because the done line was already in its buffer.
        std::thread([&] { c.drop_connection(); }).join();
        return true;
      },
      nullptr);
  answer.join();
  EXPECT_TRUE(res.done);
  EXPECT_TRUE(c.connected());  // marked dropped and shut down, not yet closed
  // The peer closes the old socket and then accepts again. ensure_connected must open a new
  // connection in place of the dropped one, so MEM arrives on the newly accepted socket.
  engine.close_conn();
  std::thread mem([&] {
    ASSERT_TRUE(engine.accept());
    EXPECT_EQ(engine.recv_line(), "MEM\n");
    engine.send("M 1 10 20 30 40 50 60 70 80 90 100 110\n");
  });
  EXPECT_TRUE(ensure_connected(c, engine.addr(), &err)) << err;
  EXPECT_TRUE(c.mem(&reply, &err)) << err;
  mem.join();
  EXPECT_EQ(reply, "M 1 10 20 30 40 50 60 70 80 90 100 110");
}

TEST(EngineSettings, AddressAndCheckpointIds) {
  // These are the settings' values with nothing overridden.
  EXPECT_EQ(engine_addr, "127.0.0.1:8730");
  EXPECT_EQ(kStopTokenIds, (std::vector<int32_t>{248046, 248044}));
  EXPECT_EQ(context_len, 262144);
  EXPECT_EQ(slot_limit, 1);

  // The lookup knows two marker strings and answers -1 for anything else.
  auto lookup = [](const std::string& t) -> int32_t {
    if (t == "<tool_call>") return 248058;
    if (t == "</think>") return 248069;
    return -1;
  };
  auto only_think = [](const std::string& t) -> int32_t { return t == "</think>" ? 7 : -1; };
  struct Case {
    std::optional<std::string> env;
    std::vector<int32_t> want;
  };
  // Only the exact value "0" turns checkpoint tokens off. "00", the empty string, "1" and an unset
  // variable all keep both ids, in the order <tool_call> then </think>.
  const Case cases[] = {
      {std::nullopt, {248058, 248069}}, {"0", {}}, {"00", {248058, 248069}}, {"", {248058, 248069}},
      {"1", {248058, 248069}},
  };
  for (const Case& cs : cases) {
    if (cs.env) {
      platform::env_set("TAVRIN_CKPT_TOKENS", *cs.env);
    } else {
      platform::env_unset("TAVRIN_CKPT_TOKENS");
    }
    EXPECT_EQ(make_ckpt_token_ids(lookup), cs.want) << cs.env.value_or("(unset)");
  }
  // The variable is unset so later lookups and tests see the default.
  platform::env_unset("TAVRIN_CKPT_TOKENS");
  // Names the lookup answers with -1 are left out, so only the known id remains.
  EXPECT_EQ(make_ckpt_token_ids(only_think), (std::vector<int32_t>{7}));
  EXPECT_TRUE(make_ckpt_token_ids(nullptr).empty());
}

}  // namespace

namespace {

// The same text is appended in pieces of several sizes, and the lines must match those from one
// whole append. This shows that next_line keeps a partial line across appends.
TEST(LineBufferTest, AnyCutGivesTheSameLines) {
  // "abc" has no newline, so it joins the first generated line as "abcT 9 0". That gives 4 head
  // lines plus 2999 more, or 3003.
  std::string text = "T 1 5\nT 1 6\r\n\nabc";
  for (int i = 0; i < 3000; ++i) text += "T 9 " + std::to_string(i) + "\n";
  std::vector<std::string> want;
  {
    LineBuffer whole;
    whole.append(text.data(), text.size());
    std::string l;
    while (whole.next_line(l)) want.push_back(l);
    // The text ends with '\n', so nothing is left pending.
    EXPECT_EQ(whole.pending(), 0u);
  }
  ASSERT_EQ(want.size(), 3003u);
  EXPECT_EQ(want[1], "T 1 6\r");
  EXPECT_EQ(want[2], "");
  EXPECT_EQ(want[3], "abcT 9 0");
  // A step of 70000 is larger than the roughly 26 KB text, so std::min clips it to a single
  // append.
  for (size_t step : {1u, 2u, 7u, 4096u, 70000u}) {
    LineBuffer b;
    std::vector<std::string> got;
    std::string l;
    for (size_t at = 0; at < text.size(); at += step) {
      b.append(text.data() + at, std::min(step, text.size() - at));
      while (b.next_line(l)) got.push_back(l);
    }
    EXPECT_EQ(got, want) << step;
  }
}

}  // namespace
