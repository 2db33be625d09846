// Engine starts with the stand-in engine as a real child: command line,
// environment, working directory, file checks, the log, and how runs end.
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "engine/generation.h"
#include "engine/settings.h"
#include "fake_engine/fake_engine.h"
#include "http/error.h"
#include "supervisor/engine_workspace.h"

#ifndef _WIN32
#include "support/process_group.h"
#endif

namespace {

using Json = nlohmann::json;

std::map<std::string, std::string> env_of(const Json& start) {
  return start.at("env").get<std::map<std::string, std::string>>();
}

using EngineStart = EngineWorkspace;

TEST_F(EngineStart, CommandLineEnvironmentAndDirectory) {
  platform::env_set("TAVRIN_SPEC_GAMMA", "5");
  conf["NGRAM_FILE"] = path_join(path_join(base, "models"), path_join(".", "solvik.vwt"));
  conf["OVERLAY_FILE"] = models("missing-overlay.vwt");
  conf["KV_PAGED"] = "0";
  conf["KV_POOL_TOKENS"] = "100000";
  conf["PREFILL_CHUNK"] = "4096";
  std::string err;
  ASSERT_TRUE(engine_start(base, conf, &err)) << err;
  ASSERT_TRUE(wait_state(EngineState::running));

  const std::string p = std::to_string(port);
  std::map<std::string, std::string> want_env = {
      {"TAVRIN_API_MAX_IMAGES", "8"},         {"TAVRIN_KVSNAP", "1"},
      {"TAVRIN_KVSNAP_MAX_GB", "20"},         {"TAVRIN_PARALLEL", "1"},
      {"TAVRIN_PREFILL_CHUNK", "4096"},       {"TAVRIN_RCKPT_MAX", "8"},
      {"TAVRIN_ROPE_ATTN_SCALE", "0"},        {"TAVRIN_ROPE_BETA_FAST", "32"},
      {"TAVRIN_ROPE_BETA_SLOW", "1"},         {"TAVRIN_ROPE_FACTOR", "1"},
      {"TAVRIN_ROPE_ORIGINAL_CTX", "262144"},
  };
  for (const char* flag :
       {"TAVRIN_QSA_KV_BF16", "TAVRIN_QSA_WMMA", "TAVRIN_QSA_WMMA_BTV", "TAVRIN_MOE_LT", "TAVRIN_MOE_LT_BF16",
        "TAVRIN_GR_BF16", "TAVRIN_GDN_STREAM", "TAVRIN_GDN_WAVE", "TAVRIN_NOWARMUP", "TAVRIN_GEMM_WMMA",
        "TAVRIN_GDN_FUSED", "TAVRIN_INDEX_FUSED2", "TAVRIN_PP_MOE_OUT", "TAVRIN_INDEX_STREAM_SELECT"})
    want_env[flag] = "1";
  auto first = start_records();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["argv"],
            Json({engine_exe(), models("solvik.vwt"), models("solvik-mtp.vwt"), "--serve", "--host", "127.0.0.1",
                  "--port", p, "--maxctx", "262144", "--vision-tower", models("solvik-vision.vwt")}));
  EXPECT_EQ(env_of(first[0]), want_env);
  EXPECT_EQ(fs::path(first[0]["cwd"].get<std::string>()), fs::path(base));
  EXPECT_EQ(first[0]["stdin"], "null");

  ASSERT_TRUE(engine_stop(&err)) << err;
  ASSERT_TRUE(wait_state(EngineState::stopped));

  // Empty MTP and vision settings drop their arguments; a host with a quote
  // stays one argument; PREFILL_CHUNK 0 removes its variable.
  conf = {{"MODEL_DIR", path_join(base, "models")},
          {"ENGINE_PORT", p},
          {"MTP_FILE", ""},
          {"VISION_FILE", ""},
          {"ENGINE_HOST", "127.0.0.1\"x"}};
  ASSERT_TRUE(engine_start(base, conf, &err)) << err;
  ASSERT_TRUE(wait_until([&] { return start_records().size() == 2; }, 10000));
  Json second = start_records()[1];
  EXPECT_EQ(second["argv"], Json({engine_exe(), models("solvik.vwt"), "--serve", "--host", "127.0.0.1\"x", "--port", p,
                                  "--maxctx", "262144"}));
  want_env.erase("TAVRIN_PREFILL_CHUNK");
  want_env["TAVRIN_KV_PAGED"] = "1";
  EXPECT_EQ(env_of(second), want_env);
}

TEST_F(EngineStart, FailedFileChecksChangeNothing) {
  // Each case breaks one thing and gives the error it expects.
  using Arrange = std::string (*)(EngineStart&);
  struct Case {
    const char* name;
    Arrange arrange;
  } cases[] = {
      {"engine program",
       [](EngineStart& t) {
         fs::remove(t.engine_exe());
         return "missing " + t.engine_exe();
       }},
      {"model",
       [](EngineStart& t) {
         t.conf["MODEL_FILE"] = t.models("none.vwt");
         return "model not found: " + t.models("none.vwt");
       }},
      {"n-gram table",
       [](EngineStart& t) {
         t.conf["NGRAM_FILE"] = t.models("none.vwt");
         return "n-gram table not found: " + t.models("none.vwt");
       }},
      {"default MTP file",
       [](EngineStart& t) {
         fs::remove(t.models("solvik-mtp.vwt"));
         return "MTP weights not found: " + t.models("solvik-mtp.vwt");
       }},
      {"vision tower is a folder",
       [](EngineStart& t) {
         t.conf["VISION_FILE"] = path_join(t.base, "models");
         return "vision tower not found: " + path_join(t.base, "models");
       }},
      {"kernel db",
       [](EngineStart& t) {
         fs::remove_all(path_join(t.base, path_join("build", "hipblaslt")));
         return std::string("missing rocBLAS/hipBLASLt kernel db (build\\*\\library)");
       }},
  };
  platform::env_set("TAVRIN_PARALLEL", "sentinel");
  const EngineStatus before{EngineState::exited, 0, 3, "old.log", false, "start timeout (30s)"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    supervisor_status = before;
    conf["PARALLEL"] = "4";
    const std::string want = c.arrange(*this);
    std::string err;
    EXPECT_FALSE(engine_start(base, conf, &err));
    EXPECT_EQ(err, want);
    EXPECT_EQ(platform::env_value("TAVRIN_PARALLEL"), "sentinel");
    EngineStatus after = own_status();
    EXPECT_EQ(after.state, EngineState::exited);
    EXPECT_EQ(after.exit_code, 3u);
    EXPECT_EQ(after.log, "old.log");
    EXPECT_TRUE(start_records().empty());
  }
  platform::env_unset("TAVRIN_PARALLEL");
}

TEST_F(EngineStart, OutputLandsInTheLog) {
  script({{"process", {{"stdout", "weights loaded\n"}}}});
  std::string err;
  ASSERT_TRUE(engine_start(base, conf, &err)) << err;
  ASSERT_TRUE(wait_state(EngineState::running));
  const std::string log = own_status().log;
  EXPECT_TRUE(std::regex_match(log.substr(base.size()), std::regex(R"([/\\]logs[/\\]engine-api-\d{8}-\d{6}\.log)")))
      << log;
  std::string text;
  EXPECT_TRUE(wait_until(
      [&] {
        std::ifstream in(log, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return text.find("fake_engine: listening") != std::string::npos;
      },
      5000));
  EXPECT_NE(text.find("weights loaded"), std::string::npos);
  EXPECT_NE(text.find("TAVRIN_PARALLEL=1"), std::string::npos);
}

// Starts within one second share a stamp; each still gets a file of its own.
TEST_F(EngineStart, EveryStartWritesANewLog) {
  const std::string logs = path_join(base, "logs");
  fs::create_directories(logs);
  const std::string stem = path_join(logs, "engine-api-20260101-000000");
  EXPECT_EQ(unused_log_path(stem), stem + ".log");
  write_file(stem + ".log", "");
  EXPECT_EQ(unused_log_path(stem), stem + "-2.log");
  std::error_code ec;
  fs::create_symlink(path_join(logs, "gone"), stem + "-2.log", ec);
  if (!ec) {
    EXPECT_EQ(unused_log_path(stem), stem + "-3.log") << "a dangling link is taken too";
  }

  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::string err;
    ASSERT_TRUE(engine_start(base, conf, &err)) << err;
    ASSERT_TRUE(wait_state(EngineState::running));
    seen.insert(own_status().log);
    ASSERT_TRUE(engine_stop(&err)) << err;
    ASSERT_TRUE(wait_state(EngineState::stopped));
  }
  EXPECT_EQ(seen.size(), 3u);
  for (const std::string& log : seen) EXPECT_TRUE(fs::is_regular_file(log)) << log;
}

TEST_F(EngineStart, WithoutALogFileTheOutputIsStillDrained) {
  write_file(path_join(base, "logs"), "not a folder");
  script({{"process", {{"stdout_bytes", 2 << 20}}}});
  std::string err;
  testing::internal::CaptureStderr();
  bool started = engine_start(base, conf, &err);
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << err;
  EXPECT_NE(logged.find("tavrin-api: warning: cannot write engine log " + own_status().log + "\n"), std::string::npos)
      << logged;
  EXPECT_TRUE(wait_state(EngineState::running));
}

// Holds the monitor until the engine's port answers, then reports it not
// ready: the start timeout comes while the engine's child holds the port.
bool not_ready_once_listening(const std::string& host, int32_t port) {
  EngineWorkspace::wait_until([&] { return tcp_probe(host, port); }, 20000);
  return false;
}

// How runs end, also for an engine that is a launcher whose child (POSIX: in
// a session of its own; Windows: in the engine's job) does the work and
// holds the port. Every end takes what the engine started along before it is
// recorded: the port is free, nothing is left, and the next start runs.
TEST_F(EngineStart, HowRunsEnd) {
  using enum EngineState;
  enum Stop { kNoStop, kStopWhenRunning, kStopTwiceWhileStarting, kStopRequestOnly, kTimeoutWhileListening };
  struct Case {
    const char* name;
    Json process;
    int timeout_seconds;
    Stop stop;
    EngineState state;
    uint32_t exit_code;
    const char* detail;
  } cases[] = {
      {"stopped while running", Json::object(), 0, kStopWhenRunning, stopped, 1, ""},
      {"stopped twice while starting", {{"listen", false}}, 0, kStopTwiceWhileStarting, stopped, 1, ""},
      {"exits by itself before listening", {{"exit_code", 3}, {"listen", false}}, 0, kNoStop, exited, 3, ""},
      {"never listens", {{"listen", false}}, 1, kNoStop, exited, 1, "start timeout (1s)"},
      // A stop request whose kill did not end the engine before the timeout.
      {"timeout after a stop request", {{"listen", false}}, 1, kStopRequestOnly, stopped, 1, "start timeout (1s)"},
      {"child: stopped while running", {{"child", true}}, 0, kStopWhenRunning, stopped, 1, ""},
      {"child: start timeout", {{"child", true}}, 1, kTimeoutWhileListening, exited, 1, "start timeout (1s)"},
      {"child: the engine exits by itself",
       {{"child", true}, {"exit_code", 3}, {"exit_after_ms", 1000}},
       0,
       kNoStop,
       exited,
       3,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    monitor_settings.timeout_seconds = c.timeout_seconds;
    // A long tick keeps the monitor asleep between the two stops.
    if (c.stop == kStopTwiceWhileStarting) monitor_settings.tick_ms = 1000;
    if (c.stop == kTimeoutWhileListening) engine_probe = not_ready_once_listening;
    script({{"process", c.process}});
    std::string err;
    ASSERT_TRUE(engine_start(base, conf, &err)) << err;
    if (c.stop == kStopWhenRunning) {
      ASSERT_TRUE(wait_state(running, 20000));
      EXPECT_TRUE(engine_stop(&err));
    } else if (c.stop == kStopTwiceWhileStarting) {
      EXPECT_TRUE(engine_stop(&err));
      EXPECT_TRUE(engine_stop(&err));  // harmless while the handle is held
    } else if (c.stop == kStopRequestOnly) {
      MutexLock lock(supervisor_mutex);
      stop_requested = true;
    }
    ASSERT_TRUE(wait_until([] { return !owns_engine(); }, 20000));
    engine_probe = tcp_probe;
    EngineStatus s = own_status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.exit_code, c.exit_code);
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.pid, 0);
    EXPECT_FALSE(tcp_probe("127.0.0.1", port)) << "the port is still held";
#ifndef _WIN32
    EXPECT_EQ(proc_group::live_running(engine_exe()), std::vector<int>{});
    EXPECT_EQ(proc_group::own_zombies(), std::vector<int>{});
#endif
    err.clear();
    EXPECT_FALSE(engine_stop(&err));
    EXPECT_EQ(err, "engine not running");
    script({});
    ASSERT_TRUE(engine_start(base, conf, &err)) << err;
    EXPECT_TRUE(wait_state(running, 20000));
  }
}

// A run on an engine connection that the system keeps open after the
// engine's end (here an in-process engine that reads the GEN and never
// answers, or one that never reads, so that the run's image upload stalls)
// ends as a lost connection once the end is seen, however the engine ended.
// The end is recorded at once whatever the run is doing, the run gives its
// slot back, and the next run connects anew.
TEST_F(EngineStart, RunsOnTheEnginesConnectionsEndWithIt) {
  enum End { kStop, kTimeout, kOwnExit };
  struct Case {
    const char* name;
    Json process;
    int timeout_seconds;
    End end;
    bool upload;
  } cases[] = {
      {"stopped", Json::object(), 0, kStop, false},
      {"start timeout", {{"listen", false}}, 1, kTimeout, false},
      {"exits by itself", {{"exit_code", 3}, {"exit_after_ms", 500}}, 0, kOwnExit, false},
      {"stopped during an upload", Json::object(), 0, kStop, true},
      {"start timeout during an upload", {{"listen", false}}, 1, kTimeout, true},
      {"exits by itself during an upload", {{"exit_code", 3}, {"exit_after_ms", 500}}, 0, kOwnExit, true},
  };
  fake::FakeEngine held(Json{{"default", {{"silent", true}}}});
  fake::FakeEngine unread(Json{{"connection", "stop_reading"}});
  const std::string saved_addr = engine_addr;
  const int32_t saved_limit = slot_limit;
  slot_limit = 1;
  {
    MutexLock lk(slot_mutex);
    ASSERT_TRUE(engine_clients.empty() && free_engine_clients.empty());
    engine_clients.push_back(std::make_unique<EngineClient>());
    free_engine_clients.push_back(engine_clients.back().get());
  }
  size_t gens = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    monitor_settings.timeout_seconds = c.timeout_seconds;
    script({{"process", c.process}});
    engine_addr = c.upload ? unread.addr() : held.addr();
    // Past the test's own limits (the send allowance is the shorter one):
    // only the engine's end can end the run in time.
    engine_clients[0]->first_reply_timeout_s = 600;
    engine_clients[0]->next_reply_timeout_s = 30;
    const int accepts = unread.counters().accepts;
    auto run = std::async(std::launch::async, [upload = c.upload]() -> std::string {
      GenSpec spec;
      spec.prompt = {1, 2, 3};
      if (upload) {  // a 24 MiB frame: more than the socket buffers hold
        spec.image_grids = {{1, 64, 64}};
        spec.image_pixels = {ImagePixels(64 * 64 * 1536, 0.5f)};
      }
      try {
        run_generation(spec, nullptr, "chatcmpl-held", nullptr);
        return "finished";
      } catch (const http::Error& e) {
        return std::to_string(e.status) + " " + e.message;
      }
    });
    // A failed check must not leave the run waiting out its allowance.
    struct EndRun {
      ~EndRun() { drop_engine_connections(); }
    } end_run;
    if (c.upload) {
      ASSERT_TRUE(wait_until([&] { return unread.counters().accepts > accepts; }, 10000));
    } else {
      ASSERT_TRUE(held.wait_records("gen", ++gens, 10.0));
    }
    std::string err;
    ASSERT_TRUE(engine_start(base, conf, &err)) << err;
    double stopped_at = 0;
    if (c.end == kStop) {
      ASSERT_TRUE(wait_state(EngineState::running, 20000));
      EXPECT_TRUE(engine_stop(&err));
      stopped_at = mono_seconds();
    }
    ASSERT_TRUE(wait_until([] { return !owns_engine(); }, 20000));
    const double recorded_at = mono_seconds();
    if (c.end == kStop) {
      EXPECT_LT(recorded_at - stopped_at, 5.0) << "the end waited for the run";
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the run still waits";
    EXPECT_EQ(run.get(), "502 engine connection lost");
    if (c.end == kStop) {
      std::printf("%s: end recorded %.2f s after the stop, the run ended %.2f s after that\n", c.name,
                  recorded_at - stopped_at, mono_seconds() - recorded_at);
    }
    EXPECT_EQ(slot_counts().active, 0);
    EXPECT_FALSE(engine_clients[0]->connected());
  }
  engine_addr = held.addr();
  // The next run reconnects (and waits on the held engine again: ended by hand).
  const int accepts = held.counters().accepts;
  auto again = std::async(std::launch::async, [] {
    GenSpec spec;
    spec.prompt = {1};
    try {
      run_generation(spec, nullptr, "chatcmpl-again", nullptr);
    } catch (const http::Error&) {
    }
  });
  EXPECT_TRUE(held.wait_records("gen", gens + 1, 10.0));
  EXPECT_EQ(held.counters().accepts, accepts + 1);
  drop_engine_connections();
  EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    MutexLock lk(slot_mutex);
    free_engine_clients.clear();
    engine_clients.clear();
  }
  engine_addr = saved_addr;
  slot_limit = saved_limit;
}

#ifndef _WIN32
// An engine program that is a launcher script: what it starts in the
// background goes with it on a stop and at the start timeout.
TEST_F(EngineStart, StopAndTimeoutEndWhatTheEngineStarted) {
  for (bool by_timeout : {false, true}) {
    SCOPED_TRACE(by_timeout ? "start timeout" : "stop");
    TearDown();
    SetUp();
    write_file(engine_exe(), "#!/bin/sh\nsleep 300 &\necho $! > sleeper.pid\nwait\n");
    monitor_settings.timeout_seconds = by_timeout ? 1 : 0;
    std::string err;
    ASSERT_TRUE(engine_start(base, conf, &err)) << err;
    const int leader = own_status().pid;
    int sleeper = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          std::ifstream(path_join(base, "sleeper.pid")) >> sleeper;
          return sleeper > 0;
        },
        10000));
    if (!by_timeout) {
      EXPECT_TRUE(engine_stop(&err));
    }
    ASSERT_TRUE(wait_until([] { return !owns_engine(); }, 10000));
    EXPECT_EQ(own_status().state, by_timeout ? EngineState::exited : EngineState::stopped);
    EXPECT_EQ(own_status().exit_code, 1u);
    EXPECT_TRUE(proc_group::group_ends(leader));
    EXPECT_TRUE(proc_group::gone_or_zombie(sleeper));
  }
}
#endif

TEST(StartTimeout, Seconds) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {{"29", 1800}, {"30", 30}, {"86400", 86400}, {"86401", 1800}, {"60s", 1800}, {"", 1800}, {" 45", 45}};
  for (const Case& c : cases) EXPECT_EQ(start_timeout_seconds(c.text), c.want) << c.text;
}

}  // namespace
