// A server that had a child before it started the engine, as
// `sh -c 'helper & exec tavrin-win'` leaves it: the engine's stop, its start
// timeout and the server's own end take the engine's tree along and leave
// that child running.
#include <gtest/gtest.h>

#include "supervisor/engine_workspace.h"

#ifndef _WIN32
#include <signal.h>

#include "support/process_group.h"

namespace {

bool never_ready(const std::string&, int32_t) { return false; }

// Run as the server: starts the engine from the workspace its environment
// names (a launcher whose child holds the port), then ends it as told:
// "stop" and "timeout" record the engine's end, print its state and leave
// through exit(); "signal" prints "running" and waits for a signal. Lines
// for the test start with "server: ".
[[noreturn]] void server_main(const std::string& how) {
  const std::string base = platform::env_value("TAVRIN_SUP_BASE");
  const ConfMap conf = {{"MODEL_DIR", path_join(base, "models")},
                        {"ENGINE_PORT", platform::env_value("TAVRIN_SUP_PORT")}};
  monitor_settings = MonitorSettings{50, how == "timeout" ? 1 : 0};
  if (how == "timeout") engine_probe = never_ready;
  std::string err;
  if (!engine_start(base, conf, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::_Exit(2);
  }
  if (how != "timeout" && !EngineWorkspace::wait_state(EngineState::running, 20000)) std::_Exit(3);
  if (how == "signal") {
    std::printf("server: running\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(4);
  }
  if (how == "stop" && !engine_stop(&err)) std::_Exit(5);
  if (!EngineWorkspace::wait_until([] { return !EngineWorkspace::owns_engine(); }, 20000)) std::_Exit(6);
  std::printf("server: %s\n", name(EngineWorkspace::own_status().state));
  std::fflush(stdout);
  std::exit(0);
}

// Runs the server once every global is initialised, before any test.
struct ServerRun : ::testing::Environment {
  void SetUp() override {
    if (const char* how = std::getenv("TAVRIN_SUP_HELPER")) server_main(how);
  }
};
::testing::Environment* const server_run = ::testing::AddGlobalTestEnvironment(new ServerRun);

std::string read_line(const platform::PipeHandle& pipe, long* last = nullptr) {
  std::string line;
  char ch;
  long n;
  while ((n = platform::pipe_read(pipe, &ch, 1)) == 1 && ch != '\n') line += ch;
  if (last) *last = n;
  return line;
}

// The server's next line without its "server: " prefix, past gtest's own
// lines; empty at the end of the output.
std::string server_says(const platform::PipeHandle& pipe) {
  for (long n = 1; n == 1;) {
    const std::string line = read_line(pipe, &n);
    if (line.starts_with("server: ")) return line.substr(8);
  }
  return "";
}

using InheritedChild = EngineWorkspace;

TEST_F(InheritedChild, SurvivesTheEnginesEnd) {
  struct Case {
    const char* how;
    int signal;
    const char* line;  // what the server prints
    uint32_t code;     // the server's exit status
  } cases[] = {
      {"stop", 0, "stopped", 0},
      {"timeout", 0, "exited", 0},
      {"signal", SIGTERM, "running", 143},
      {"signal", SIGINT, "running", 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.signal));
    TearDown();
    SetUp();
    script({{"process", {{"child", true}}}});
    std::vector<std::string> env = platform::env_snapshot();
    env.push_back(std::string("TAVRIN_SUP_HELPER=") + c.how);
    env.push_back("TAVRIN_SUP_BASE=" + base);
    env.push_back("TAVRIN_SUP_PORT=" + std::to_string(port));
    platform::SpawnRequest req{"/bin/sh",
                               {"-c", "sleep 300 >/dev/null 2>&1 & echo $!; exec \"$0\" --gtest_filter=\"$1\"",
                                platform::self_exe_path(), "InheritedChild.*"},
                               env,
                               platform::current_dir()};
    platform::ProcessHandle server;
    platform::PipeHandle pipe;
    std::string err;
    ASSERT_TRUE(platform::spawn(req, &server, &pipe, &err)) << err;
    const std::string first = read_line(pipe);
    const int helper = std::atoi(first.c_str());
    ASSERT_GT(helper, 0) << first;
    EXPECT_EQ(server_says(pipe), c.line);
    if (c.signal) {
      ASSERT_EQ(kill(platform::process_id(server), c.signal), 0);
    }
    platform::wait_ended(server);
    uint32_t code = 0;
    EXPECT_TRUE(platform::exit_code(server, &code));
    EXPECT_EQ(code, c.code);
    platform::reap(&server);
    platform::pipe_close(&pipe);
    EXPECT_FALSE(tcp_probe("127.0.0.1", port)) << "the port is still held";
    EXPECT_EQ(proc_group::live_running(engine_exe()), std::vector<int>{});
    EXPECT_FALSE(proc_group::gone_or_zombie(helper)) << "the server's own child was ended";
    kill(helper, SIGKILL);
  }
}

}  // namespace
#endif
