// Real child processes: this test program starts copies of itself, told by
// TAVRIN_PROC_HELPER what to do before gtest runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/proc_info.h"
#include "platform/process.h"
#include "support/free_port.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/process_group.h"
#endif

namespace {

std::vector<std::string> helper_env(const std::string& mode) {
  std::vector<std::string> env;
  for (const std::string& e : platform::env_snapshot()) {
    if (!e.starts_with("TAVRIN_PROC_HELPER=")) env.push_back(e);
  }
  env.push_back("TAVRIN_PROC_HELPER=" + mode);
  return env;
}

platform::SpawnRequest helper(const std::string& mode, const std::string& cwd = platform::current_dir()) {
  return {platform::self_exe_path(), {"--gtest_list_tests"}, helper_env(mode), cwd};
}

std::string read_all(platform::PipeHandle* pipe) {
  std::string out;
  char buf[4096];
  long n;
  while ((n = platform::pipe_read(*pipe, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  platform::pipe_close(pipe);
  return out;
}

// A started helper with its output read to the end and its exit code.
struct ChildRun {
  std::string output;
  uint32_t code = 0xdeadbeef;
};

ChildRun run_to_end(const platform::SpawnRequest& req) {
  platform::ProcessHandle proc;
  platform::PipeHandle pipe;
  std::string err;
  ChildRun run;
  EXPECT_TRUE(platform::spawn(req, &proc, &pipe, &err)) << err;
  if (proc.empty()) return run;
  run.output = read_all(&pipe);
  platform::wait_ended(proc);
  EXPECT_TRUE(platform::exit_code(proc, &run.code));
  platform::reap(&proc);
  EXPECT_TRUE(proc.empty());
  return run;
}

#ifndef _WIN32
// An engine as a launcher script: the real work in the background, then
// wait; the work's pid comes first on the output. `own_session`: the work in
// a session of its own (its pid written from there), handed to the starter
// when the subshell that started it ends.
platform::SpawnRequest launcher_script(bool own_session = false) {
  const char* script =
      own_session ? "(setsid sh -c 'echo $$; exec sleep 300' &); exec sleep 300" : "sleep 300 & echo $!; wait";
  return {"/bin/sh", {"-c", script}, platform::env_snapshot(), platform::current_dir()};
}
#endif

bool port_answers(int port) {
  platform::socket_t s = platform::connect_tcp("127.0.0.1", std::to_string(port), 500, nullptr);
  if (s == platform::kInvalidSocket) return false;
  platform::close_socket(s);
  return true;
}

// Waits up to 20 s for the port to answer.
bool port_opens(int port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!port_answers(port)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_line(const platform::PipeHandle& pipe) {
  std::string line;
  char c;
  while (platform::pipe_read(pipe, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Listens on the port, then sleeps.
[[noreturn]] void listen_then_sleep(int port) {
  platform::net_init();
  platform::socket_t s = platform::tcp_socket();
  std::uint32_t lo = 0;
  platform::parse_ipv4("127.0.0.1", &lo);
  if (!platform::bind_ipv4(s, lo, static_cast<std::uint16_t>(port)) || !platform::listen_socket(s, 4)) std::_Exit(3);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::_Exit(0);
}

#ifndef _WIN32
// An engine at the bottom of a chain of 24 processes, each in a session of
// its own and waiting for the next, as a chain of launcher scripts does: the
// end of a level hands the next one to the subreaper while a sweep runs. The
// bottom listens on the port. The levels share this process's memory
// (CLONE_VM; each blocks in a wait and makes only plain calls), which keeps
// the 24 starts cheap.
constexpr long kChainLevels = 24;
char chain_stacks[kChainLevels][64 * 1024];

int chain_level(void* arg) {
  const long level = reinterpret_cast<long>(arg);
  if (level > 0) setsid();
  if (level == kChainLevels) listen_then_sleep(std::atoi(std::getenv("TAVRIN_PROC_HELPER") + 6));
  pid_t pid = clone(chain_level, chain_stacks[level] + sizeof chain_stacks[level], CLONE_VM | SIGCHLD,
                    reinterpret_cast<void*>(level + 1));
  if (pid < 0) std::_Exit(3);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(0);
}
#endif

[[noreturn]] void helper_main(const std::string& mode) {
  if (mode.starts_with("exit:")) std::_Exit(std::atoi(mode.c_str() + 5));
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }
  if (mode == "report") {
    std::printf("cwd=%s\nstdin=%s\nfds=", platform::current_dir().c_str(), platform::stdin_kind().c_str());
    for (int fd : platform::open_fds()) std::printf("%d,", fd);
    std::printf("\nenv=%s\n", platform::env_value("TAVRIN_PROC_MARK").c_str());
    std::fflush(stdout);
    std::fputs("to stderr\n", stderr);
    std::fflush(stderr);
    std::_Exit(0);
  }
#ifndef _WIN32
  if (mode.starts_with("chain:")) chain_level(reinterpret_cast<void*>(0));
#endif
  if (mode.starts_with("listen:")) listen_then_sleep(std::atoi(mode.c_str() + 7));
  // A launcher: starts "listen:<port>" detached (POSIX: in a session of its
  // own; Windows: in this process's job), then waits or exits.
  if (mode.starts_with("launch-listener-then-")) {
    const std::string then = mode.substr(21, mode.find(':') - 21);
    uint32_t code = 0;
    if (!platform::spawn_detached(helper("listen" + mode.substr(mode.find(':'))), &code)) std::_Exit(2);
    if (then == "exit") std::_Exit(0);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }
  if (mode == "spawn-sleeper") {
    platform::ProcessHandle proc;
    platform::PipeHandle pipe;
    std::string err;
    if (!platform::spawn(helper("sleep"), &proc, &pipe, &err)) std::_Exit(2);
    std::printf("%d\n", platform::process_id(proc));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }
#ifndef _WIN32
  // Starts a launcher script that backgrounds a sleeper ("session-": in a
  // session of its own), prints "<script pid> <sleeper pid>", then ends as
  // told: "exit" through exit(), "wait" by waiting for a signal.
  const bool session = mode.starts_with("session-");
  if (mode.starts_with(session ? "session-launcher-then-" : "launcher-then-")) {
    platform::ProcessHandle proc;
    platform::PipeHandle pipe;
    std::string err;
    if (!platform::spawn(launcher_script(session), &proc, &pipe, &err)) std::_Exit(2);
    std::printf("%d %s\n", platform::process_id(proc), read_line(pipe).c_str());
    std::fflush(stdout);
    if (mode.compare(mode.size() - 4, 4, "exit") == 0) std::exit(0);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }
  // Starts "chain:<port>", prints "ready" once its bottom listens, then
  // ends as told: "exit" through exit(), "wait" by waiting for a signal.
  if (mode.starts_with("chain-then-")) {
    const std::string port = mode.substr(mode.find(':') + 1);
    platform::ProcessHandle proc;
    platform::PipeHandle pipe;
    std::string err;
    if (!platform::spawn(helper("chain:" + port), &proc, &pipe, &err)) std::_Exit(2);
    if (!port_opens(std::atoi(port.c_str()))) std::_Exit(3);
    std::printf("ready\n");
    std::fflush(stdout);
    if (mode.compare(11, 4, "exit") == 0) std::exit(0);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }
  if (mode == "detached") {
    std::ofstream("detached.txt") << (getsid(0) == getpid() ? "own-session" : "shared-session") << " "
                                  << platform::stdin_kind() << "\n";
    std::_Exit(0);
  }
#endif
  std::_Exit(99);
}

const bool helper_checked = [] {
  const char* mode = std::getenv("TAVRIN_PROC_HELPER");
  if (mode) helper_main(mode);
  return true;
}();

TEST(Process, ExitCodesComeBack) {
  for (uint32_t code : {0u, 3u}) {
    EXPECT_EQ(run_to_end(helper("exit:" + std::to_string(code))).code, code);
  }
}

TEST(Process, TerminateEndsWithTheGivenCode) {
  platform::ProcessHandle proc;
  platform::PipeHandle pipe;
  std::string err;
  ASSERT_TRUE(platform::spawn(helper("sleep"), &proc, &pipe, &err)) << err;
  EXPECT_GT(platform::process_id(proc), 0);
  EXPECT_FALSE(platform::has_ended(proc));
  uint32_t code = 0;
  EXPECT_FALSE(platform::exit_code(proc, &code));
  EXPECT_TRUE(platform::terminate(proc, 1));
  EXPECT_EQ(read_all(&pipe), "");
  platform::wait_ended(proc);
  EXPECT_TRUE(platform::has_ended(proc));
  // A second terminate of an ended child changes nothing.
  platform::terminate(proc, 7);
  ASSERT_TRUE(platform::exit_code(proc, &code));
  EXPECT_EQ(code, 1u);
  platform::reap(&proc);
}

TEST(Process, ChildGetsCwdEnvNullStdinAndOnePipeForBothOutputs) {
  const ScratchDir dir;
  const std::string cwd = platform::current_dir() + platform::kPathSep + dir.path();
  platform::SpawnRequest req = helper("report", cwd);
  req.env.push_back("TAVRIN_PROC_MARK=a \"quoted\" value");
  ChildRun run = run_to_end(req);
  EXPECT_EQ(run.code, 0u);
  std::string fds;
#ifndef _WIN32
  fds = "0,1,2,";
#endif
  // Text-mode output on Windows ends lines with "\r\n".
  run.output.erase(std::remove(run.output.begin(), run.output.end(), '\r'), run.output.end());
  EXPECT_EQ(run.output, "cwd=" + cwd + "\nstdin=null\nfds=" + fds + "\nenv=a \"quoted\" value\nto stderr\n");
}

TEST(Process, StartFailureReportsTheSystemError) {
  platform::ProcessHandle proc;
  platform::PipeHandle pipe;
  std::string err;
  platform::SpawnRequest missing{"no-such-dir/no-such-program", {}, platform::env_snapshot(), platform::current_dir()};
  EXPECT_FALSE(platform::spawn(missing, &proc, &pipe, &err));
  EXPECT_EQ(err, "CreateProcess failed (no-such-dir/no-such-program), error 2");
  EXPECT_TRUE(proc.empty());
  EXPECT_TRUE(pipe.empty());
}

// A child that starts a listener outside its group or session: terminate
// ends the listener too before it returns, also after the child itself
// ended (then the child keeps its own exit code).
TEST(Process, TerminateEndsWhatTheChildStarted) {
  for (bool child_ended : {false, true}) {
    SCOPED_TRACE(child_ended ? "child already ended" : "child running");
    const int port = free_port();
    platform::ProcessHandle proc;
    platform::PipeHandle pipe;
    std::string err;
    const std::string then = child_ended ? "exit" : "wait";
    ASSERT_TRUE(
        platform::spawn(helper("launch-listener-then-" + then + ":" + std::to_string(port)), &proc, &pipe, &err))
        << err;
    ASSERT_TRUE(port_opens(port));
    if (child_ended) platform::wait_ended(proc);
    EXPECT_EQ(platform::terminate(proc, 1), !child_ended);
    EXPECT_FALSE(port_answers(port)) << "the listener outlived the terminate";
    platform::wait_ended(proc);
    uint32_t code = 0;
    ASSERT_TRUE(platform::exit_code(proc, &code));
    EXPECT_EQ(code, child_ended ? 0u : 1u);
    platform::reap(&proc);
    read_all(&pipe);
#ifndef _WIN32
    EXPECT_EQ(proc_group::own_zombies(), std::vector<int>{});
#endif
  }
}

#ifndef _WIN32

TEST(ProcessPosix, OutsideSignalGives128PlusSignal) {
  platform::ProcessHandle proc;
  platform::PipeHandle pipe;
  std::string err;
  ASSERT_TRUE(platform::spawn(helper("sleep"), &proc, &pipe, &err)) << err;
  ASSERT_EQ(kill(platform::process_id(proc), SIGTERM), 0);
  read_all(&pipe);
  platform::wait_ended(proc);
  uint32_t code = 0;
  ASSERT_TRUE(platform::exit_code(proc, &code));
  EXPECT_EQ(code, 143u);
  platform::reap(&proc);
}

TEST(ProcessPosix, ExecErrorsCarryErrno) {
  const ScratchDir dir;
  const std::string text_file = dir / "not-executable.txt";
  std::ofstream(text_file) << "text\n";
  struct Case {
    std::string exe, cwd;
    int err;
  } cases[] = {
      {text_file, platform::current_dir(), EACCES},
      {platform::self_exe_path(), "no-such-dir", ENOENT},
  };
  for (const Case& c : cases) {
    platform::ProcessHandle proc;
    platform::PipeHandle pipe;
    std::string err;
    EXPECT_FALSE(platform::spawn({c.exe, {}, {}, c.cwd}, &proc, &pipe, &err));
    EXPECT_EQ(err, "CreateProcess failed (" + c.exe + "), error " + std::to_string(c.err));
  }
}

TEST(ProcessPosix, ChildDiesWithItsParent) {
  platform::ProcessHandle parent;
  platform::PipeHandle pipe;
  std::string err;
  ASSERT_TRUE(platform::spawn(helper("spawn-sleeper"), &parent, &pipe, &err)) << err;
  std::string line = read_line(pipe);
  int child = std::atoi(line.c_str());
  ASSERT_GT(child, 0) << line;
  EXPECT_FALSE(proc_group::gone_or_zombie(child));
  ASSERT_EQ(kill(platform::process_id(parent), SIGKILL), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!proc_group::gone_or_zombie(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(proc_group::gone_or_zombie(child));
  platform::wait_ended(parent);
  platform::reap(&parent);
  platform::pipe_close(&pipe);
}

// What the child starts stays in its process group, and a terminate ends the
// group: also when the child itself has already ended.
TEST(ProcessPosix, TerminateEndsTheChildsGroup) {
  for (bool child_ended : {false, true}) {
    SCOPED_TRACE(child_ended ? "child already ended" : "child running");
    platform::SpawnRequest req = launcher_script();
    if (child_ended) req.args[1] = "sleep 300 & echo $!";
    platform::ProcessHandle proc;
    platform::PipeHandle pipe;
    std::string err;
    ASSERT_TRUE(platform::spawn(req, &proc, &pipe, &err)) << err;
    const int leader = platform::process_id(proc);
    const int sleeper = std::atoi(read_line(pipe).c_str());
    ASSERT_GT(sleeper, 0);
    if (child_ended) platform::wait_ended(proc);
    EXPECT_EQ(proc_group::live_members(leader),
              child_ended ? std::vector<int>{sleeper} : (std::vector<int>{leader, sleeper}));
    EXPECT_EQ(platform::terminate(proc, 1), !child_ended);
    EXPECT_TRUE(proc_group::group_ends(leader));
    platform::wait_ended(proc);
    uint32_t code = 0;
    ASSERT_TRUE(platform::exit_code(proc, &code));
    EXPECT_EQ(code, child_ended ? 0u : 1u);
    platform::reap(&proc);
    platform::pipe_close(&pipe);
  }
}

// A process that started supervised children takes their trees along when
// it ends through exit() or SIGTERM/SIGINT, with its exit status unchanged:
// their groups, and what left the group for a session of its own.
TEST(ProcessPosix, ExitAndSignalsEndTheChildrensTrees) {
  struct Case {
    const char* mode;
    int signal;
    uint32_t code;
  } cases[] = {
      {"launcher-then-exit", 0, 0},
      {"launcher-then-wait", SIGTERM, 143},
      {"launcher-then-wait", SIGINT, 130},
      {"session-launcher-then-exit", 0, 0},
      {"session-launcher-then-wait", SIGTERM, 143},
      {"session-launcher-then-wait", SIGINT, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
    platform::ProcessHandle helper_proc;
    platform::PipeHandle pipe;
    std::string err;
    ASSERT_TRUE(platform::spawn(helper(c.mode), &helper_proc, &pipe, &err)) << err;
    int leader = 0, sleeper = 0;
    std::istringstream(read_line(pipe)) >> leader >> sleeper;
    ASSERT_GT(sleeper, 0);
    if (c.signal) {
      ASSERT_EQ(kill(platform::process_id(helper_proc), c.signal), 0);
    }
    platform::wait_ended(helper_proc);
    uint32_t code = 0;
    ASSERT_TRUE(platform::exit_code(helper_proc, &code));
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(proc_group::group_ends(leader));
    EXPECT_TRUE(proc_group::gone_or_zombie(sleeper));
    platform::reap(&helper_proc);
    platform::pipe_close(&pipe);
  }
}

// The chain ended by terminate, by exit() and by SIGTERM of the process
// that started it: every round leaves nothing of the chain and frees the
// port. Rounds are counted, not stopped at the first survivor.
TEST(ProcessPosix, ChainOfSessionsEndsWhole) {
  constexpr int kRounds = 50;
  struct Case {
    const char* name;
    const char* helper;  // nullptr: this process starts the chain and terminates it
    int signal;
    uint32_t code;
  } cases[] = {
      {"terminate", nullptr, 0, 1},
      {"exit()", "chain-then-exit", 0, 0},
      {"SIGTERM", "chain-then-wait", SIGTERM, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int left = 0, port_held = 0;
    for (int round = 0; round < kRounds; ++round) {
      const int port = free_port();
      platform::ProcessHandle proc;
      platform::PipeHandle pipe;
      std::string err;
      if (c.helper) {
        ASSERT_TRUE(platform::spawn(helper(std::string(c.helper) + ":" + std::to_string(port)), &proc, &pipe, &err))
            << err;
        ASSERT_EQ(read_line(pipe), "ready");
        if (c.signal) {
          ASSERT_EQ(kill(platform::process_id(proc), c.signal), 0);
        }
      } else {
        ASSERT_TRUE(platform::spawn(helper("chain:" + std::to_string(port)), &proc, &pipe, &err)) << err;
        ASSERT_TRUE(port_opens(port));
        EXPECT_TRUE(platform::terminate(proc, 1));
      }
      platform::wait_ended(proc);
      uint32_t code = 0;
      EXPECT_TRUE(platform::exit_code(proc, &code));
      EXPECT_EQ(code, c.code);
      platform::reap(&proc);
      platform::pipe_close(&pipe);
      const std::string mark = "TAVRIN_PROC_HELPER=chain:" + std::to_string(port);
      std::vector<int> survivors = proc_group::live_with_env(mark);
      if (!survivors.empty()) ++left;
      if (port_answers(port)) ++port_held;
      // Survivors went to this process, the subreaper; the next round starts clean.
      for (int pid : survivors) kill(pid, SIGKILL);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!proc_group::live_with_env(mark).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_EQ(left, 0) << "rounds that left some of the chain running, of " << kRounds;
    EXPECT_EQ(port_held, 0) << "rounds that left the port held, of " << kRounds;
  }
}

// An orphan handed to this process that ends by itself leaves no zombie.
TEST(ProcessPosix, OrphansThatEndAreReaped) {
  platform::SpawnRequest req{
      "/bin/sh", {"-c", "(sleep 0.2 & echo $!)"}, platform::env_snapshot(), platform::current_dir()};
  platform::ProcessHandle proc;
  platform::PipeHandle pipe;
  std::string err;
  ASSERT_TRUE(platform::spawn(req, &proc, &pipe, &err)) << err;
  const int orphan = std::atoi(read_line(pipe).c_str());
  ASSERT_GT(orphan, 0);
  platform::wait_ended(proc);
  platform::reap(&proc);
  platform::pipe_close(&pipe);
  char state = 0;
  int pgrp = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proc_group::stat_of(orphan, &state, &pgrp) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(proc_group::stat_of(orphan, &state, &pgrp)) << "state " << state;
}

TEST(ProcessPosix, DetachedChildRunsInItsOwnSession) {
  const ScratchDir cwd;
  uint32_t code = 0;
  ASSERT_TRUE(platform::spawn_detached(helper("detached", cwd.path()), &code));
  EXPECT_EQ(code, 0u);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::getline(std::ifstream(cwd / "detached.txt"), text);
  }
  EXPECT_EQ(text, "own-session null");

  EXPECT_FALSE(platform::spawn_detached({"no-such-program", {}, {}, "."}, &code));
  EXPECT_EQ(code, static_cast<uint32_t>(ENOENT));
}

#endif

}  // namespace
