// The engine control routes over HTTP with the stand-in engine as a child.
#include <future>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fake_engine/fake_engine.h"
#include "http/wire.h"
#include "ops/routes_engine.h"
#include "supervisor/engine_workspace.h"

namespace {

using Json = nlohmann::json;

// The globals are captured at construction, before SetUp overwrites them, and TearDown puts them
// back. Each test therefore sees the workspace's key, root and configuration, and later tests see
// the old values.
struct EngineRoutes : EngineWorkspace {
  std::unique_ptr<wire::TestServer> server;
  std::string saved_key = admin_key, saved_root = workspace_root;
  ConfMap saved_conf = service_conf;

  void SetUp() override {
    EngineWorkspace::SetUp();
    // Matches the X-Admin-Key line that call() sends by default.
    admin_key = "k";
    workspace_root = base;
    service_conf = conf;
    server = std::make_unique<wire::TestServer>([](http::Server& s) {
      s.add_route("GET", "/admin/engine/status", handle_admin_engine_status);
      s.add_route("POST", "/admin/engine/start", handle_admin_engine_start);
      s.add_route("POST", "/admin/engine/stop", handle_admin_engine_stop);
    });
  }
  void TearDown() override {
    server.reset();
    EngineWorkspace::TearDown();
    admin_key = saved_key;
    workspace_root = saved_root;
    service_conf = saved_conf;
  }

  struct Reply {
    int status = 0;
    std::string head;
    Json body;
  };
  // Sends one bodiless request; the extra header lines default to the right key, and passing ""
  // sends none. The status comes from bytes 9 to 11, so "HTTP/1.1 409 Conflict" gives 409, and a
  // reply of 12 bytes or fewer leaves 0. A body that is not JSON parses to a discarded value
  // instead of throwing.
  Reply call(const std::string& method, const std::string& path, const std::string& extra = "X-Admin-Key: k\r\n") {
    wire::Client c(server->port());
    c.send(method + " " + path + " HTTP/1.1\r\n" + extra + "Content-Length: 0\r\n\r\n");
    std::string raw = c.read_response();
    Reply r;
    if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, raw.find("\r\n\r\n"));
    r.body = Json::parse(wire::body_of(raw), nullptr, false);
    return r;
  }
  static std::string message(const Reply& r) { return r.body["error"].value("message", ""); }
};

// The unauthorised start must leave the engine stopped. After that, status needs no key and is
// marked no-store, while the start and stop replies carry no Cache-Control. A stopped run reports
// exit code 1.
TEST_F(EngineRoutes, StartStatusStop) {
  Reply refused = call("POST", "/admin/engine/start", "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(own_status().state, EngineState::stopped);

  Reply started = call("POST", "/admin/engine/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body["state"], "starting");
  EXPECT_GT(started.body["pid"].get<int>(), 0);
  EXPECT_EQ(started.head.find("Cache-Control"), std::string::npos);
  ASSERT_TRUE(wait_state(EngineState::running));

  Reply again = call("POST", "/admin/engine/start");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message(again), "engine already running");

  Reply status = call("GET", "/admin/engine/status", "");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.head.find("\r\nCache-Control: no-store"), std::string::npos);
  EXPECT_EQ(status.body["state"], "running");
  EXPECT_EQ(status.body["external"], false);

  Reply stopped = call("POST", "/admin/engine/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.head.find("Cache-Control"), std::string::npos);
  ASSERT_TRUE(wait_state(EngineState::stopped));
  status = call("GET", "/admin/engine/status", "");
  EXPECT_EQ(status.body["state"], "stopped");
  EXPECT_EQ(status.body["exit_code"], 1);
  EXPECT_EQ(call("POST", "/admin/engine/stop").body["error"]["message"], "engine not running");
}

// With ENGINE_PORT pointing at a separately running fake engine, status reports a running external
// engine with pid 0. Start and stop are both refused with 409, and no start record shows that
// nothing was launched.
TEST_F(EngineRoutes, ExternalEngine) {
  fake::FakeEngine external;
  service_conf["ENGINE_PORT"] = std::to_string(external.port());
  Reply status = call("GET", "/admin/engine/status", "");
  EXPECT_EQ(status.body["state"], "running");
  EXPECT_EQ(status.body["external"], true);
  EXPECT_EQ(status.body["pid"], 0);
  Reply start = call("POST", "/admin/engine/start");
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(message(start), "engine already running (started externally)");
  Reply stop = call("POST", "/admin/engine/stop");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(message(stop), "engine was not started by this API process; stop it from its own launcher");
  EXPECT_EQ(call("POST", "/admin/engine/stop", "").status, 401);  // the key comes first
  EXPECT_TRUE(start_records().empty());
}

// Seeds an earlier exited run and a sentinel environment value. Both refusals, one by
// configuration and one for the missing program, must leave that status and the variable as they
// were.
TEST_F(EngineRoutes, RefusedStartsChangeNothing) {
  supervisor_status = {EngineState::exited, 0, 3, "old.log", false, ""};
  platform::env_set("TAVRIN_PARALLEL", "sentinel");
  fs::remove(engine_exe());
  // Validation comes before any file check or environment change.
  service_conf["PARALLEL"] = "2";
  service_conf["KV_PAGED"] = "0";
  Reply invalid = call("POST", "/admin/engine/start");
  EXPECT_EQ(invalid.status, 400);
  // The message must not be the missing-program one, which shows the configuration was checked
  // first even though the program is gone.
  EXPECT_EQ(message(invalid).find("missing "), std::string::npos) << message(invalid);
  service_conf = conf;
  Reply missing = call("POST", "/admin/engine/start");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(message(missing), "missing " + engine_exe());
  EXPECT_EQ(platform::env_value("TAVRIN_PARALLEL"), "sentinel");
  Reply status = call("GET", "/admin/engine/status", "");
  EXPECT_EQ(status.body["state"], "exited");
  EXPECT_EQ(status.body["exit_code"], 3);
  EXPECT_EQ(status.body["log"], "old.log");
  platform::env_unset("TAVRIN_PARALLEL");
}

TEST_F(EngineRoutes, TwoStartsAtOnce) {
  // Two starts race; only one launch may happen. The loser may get 409 or 400, but always with the
  // already-running message.
  auto a = std::async(std::launch::async, [&] { return call("POST", "/admin/engine/start"); });
  auto b = std::async(std::launch::async, [&] { return call("POST", "/admin/engine/start"); });
  Reply ra = a.get(), rb = b.get();
  const Reply& won = ra.status == 200 ? ra : rb;
  const Reply& lost = ra.status == 200 ? rb : ra;
  EXPECT_EQ(won.status, 200);
  EXPECT_TRUE(lost.status == 409 || lost.status == 400) << lost.status;
  EXPECT_EQ(message(lost), "engine already running");
  EXPECT_TRUE(wait_state(EngineState::running));
  EXPECT_EQ(start_records().size(), 1u);
}

// The engine belongs to the process, not to the connection thread that started it.
TEST_F(EngineRoutes, EngineOutlivesTheConnection) {
  // Connection: close ends the connection after this reply. The two-second wait lets its thread
  // finish before the engine and its port are checked.
  Reply started = call("POST", "/admin/engine/start", "X-Admin-Key: k\r\nConnection: close\r\n");
  ASSERT_EQ(started.status, 200);
  ASSERT_TRUE(wait_state(EngineState::running));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(own_status().state, EngineState::running);
  EXPECT_TRUE(tcp_probe("127.0.0.1", port));
}

}  // namespace
