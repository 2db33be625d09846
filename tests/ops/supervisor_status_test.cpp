// Engine status snapshots, the readiness probe over real sockets and the
// status document.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ops/fake_env.h"
#include "ops/supervisor.h"
#include "platform/net.h"
#include "support/engine_state.h"

namespace {

std::atomic<int> probe_calls{0};
std::atomic<bool> probe_answer{false};

// Counts each call, so a test can tell whether engine_status probed the port at all.
bool counting_probe(const std::string&, int32_t) {
  ++probe_calls;
  return probe_answer.load();
}

// Installs the counting probe and restores the supervisor's record.
struct SupervisorFixture : ::testing::Test {
  // Copied when the fixture is built. Tests overwrite the global record, and TearDown restores
  // this copy.
  EngineStatus saved = supervisor_status;
  void SetUp() override {
    engine_probe = counting_probe;
    probe_calls = 0;
    probe_answer = false;
  }
  void TearDown() override {
    engine_probe = tcp_probe;
    supervisor_status = saved;
  }
};

// Binds loopback on port 0 so the system picks a free port. port stays -1 if binding or listening
// fails, and the destructor closes the socket.
struct Listener {
  platform::socket_t sock = platform::kInvalidSocket;
  int port = -1;
  Listener() {
    platform::net_init();
    sock = platform::tcp_socket();
    std::uint32_t lo = 0;
    platform::parse_ipv4("127.0.0.1", &lo);
    if (platform::bind_ipv4(sock, lo, 0) && platform::listen_socket(sock, 8)) port = platform::local_port(sock);
  }
  ~Listener() { platform::close_socket(sock); }
};

// A port with nothing listening: bound once, then released.
int closed_port() {
  // The port is returned after the listener is closed, so nothing listens on it any more.
  Listener l;
  return l.port;
}

// Only a stopped or exited record is probed. An answering port then reads as running and external
// with pid 0, while exit_code, log and detail stay those of the last own run. Starting and running
// records are returned as they are, with no probe.
TEST_F(SupervisorFixture, SnapshotTable) {
  EngineStatus last_run;
  last_run.state = EngineState::exited;
  last_run.exit_code = 3;
  last_run.log = "base/logs/engine-api-20260101-000000.log";
  last_run.detail = "start timeout (30s)";
  using enum EngineState;
  struct Case {
    const char* name;
    EngineStatus own;
    bool listening;
    EngineState want_state;
    bool want_external;
    int32_t want_pid;
    bool want_probe;
  } cases[] = {
      {"initial, nothing listening", EngineStatus{}, false, stopped, false, 0, true},
      {"own exit, other engine listening", last_run, true, running, true, 0, true},
      {"own exit, nothing listening", last_run, false, exited, false, 0, true},
      {"starting is not probed", {starting, 41, 0, "l", false, ""}, true, starting, false, 41, false},
      {"running is not probed", {running, 42, 0, "l", false, ""}, false, running, false, 42, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor_status = c.own;
    probe_calls = 0;
    probe_answer = c.listening;
    EngineStatus s = engine_status("127.0.0.1", 8730);
    EXPECT_EQ(s.state, c.want_state);
    EXPECT_EQ(s.external, c.want_external);
    EXPECT_EQ(s.pid, c.want_pid);
    EXPECT_EQ(s.exit_code, c.own.exit_code);
    EXPECT_EQ(s.log, c.own.log);
    EXPECT_EQ(s.detail, c.own.detail);
    EXPECT_EQ(probe_calls.load(), c.want_probe ? 1 : 0);
    // The external flag lives only in the returned copy and is never written back into
    // supervisor_status.
    EXPECT_FALSE(supervisor_status.external);
  }
}

// These are reached through pointers so the plain-function probe can signal the test and wait on
// it.
std::promise<void>* probe_entered;
std::shared_future<void>* probe_release;

bool blocking_probe(const std::string&, int32_t) {
  probe_entered->set_value();
  probe_release->wait();
  return false;
}

// While the probe is blocked inside engine_status, another thread must get supervisor_mutex within
// 5 s. This shows engine_status does not hold the mutex during the probe.
TEST_F(SupervisorFixture, ProbeRunsWithoutTheMutex) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  probe_entered = &entered;
  probe_release = &released;
  engine_probe = blocking_probe;
  std::thread status([] { engine_status("127.0.0.1", 8730); });
  entered.get_future().wait();
  auto copy = std::async(std::launch::async, [] {
    MutexLock lock(supervisor_mutex);
    return supervisor_status.state;
  });
  EXPECT_EQ(copy.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The probe is released only after the check. Without the release, the status thread never
  // returns and join blocks.
  release.set_value();
  status.join();
}

TEST(TcpProbe, RealSockets) {
  Listener l;
  ASSERT_GT(l.port, 0);
  EXPECT_TRUE(tcp_probe("127.0.0.1", l.port));
  EXPECT_TRUE(tcp_probe("0.0.0.0", l.port));
  EXPECT_FALSE(tcp_probe("127.0.0.1", closed_port()));
  // Neither a name nor a port outside 0..65535 reaches the listener, even
  // where the port's low 16 bits would name it.
  EXPECT_FALSE(tcp_probe("localhost", l.port));
  EXPECT_FALSE(tcp_probe("127.0.0.1", l.port + 65536));
  EXPECT_FALSE(tcp_probe("127.0.0.1", l.port - 65536));
  EXPECT_FALSE(tcp_probe("127.0.0.1", -1));
}

TEST_F(SupervisorFixture, StatusDocument) {
  FakeEnv env({{"ENGINE_HOST", "127.0.0.1"}, {"ENGINE_PORT", "8730"}});
  // The exit code is stored as unsigned, and the document prints it as the unsigned decimal
  // 3221225477, not as a negative number.
  supervisor_status = {EngineState::exited, 0, 0xC0000005u, "logs/e.log", false, ""};
  EXPECT_EQ(engine_status_json().dump(),
            R"({"state":"exited","pid":0,"exit_code":3221225477,"log":"logs/e.log","external":false,)"
            R"("detail":"","can_control":true})");
  // With a default record and a port that answers, the document shows running and external.
  // can_control stays true in both cases.
  probe_answer = true;
  supervisor_status = EngineStatus{};
  EXPECT_EQ(engine_status_json().dump(),
            R"({"state":"running","pid":0,"exit_code":0,"log":"","external":true,"detail":"","can_control":true})");
}

}  // namespace
