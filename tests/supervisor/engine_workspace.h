#pragma once
// A workspace the supervisor can start the stand-in engine from: the engine
// program at build/tavrin-engine-win[.exe], the kernel-db folders and dummy
// weight files; the engine's script and start record through its
// environment; a short monitor tick.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ops/engine_monitor.h"
#include "ops/engine_start.h"
#include "ops/service_conf.h"
#include "ops/supervisor.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "support/engine_state.h"
#include "support/free_port.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

inline std::string path_join(const std::string& a, const std::string& b) { return a + platform::kPathSep + b; }

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct EngineWorkspace : ::testing::Test {
  std::optional<ScratchDir> scratch;
  std::string base;  // scratch's absolute path
  int port = 0;
  ConfMap conf;
  // Captured when the fixture is built, before SetUp clears supervisor_status, so TearDown can put
  // back the exact value the test found.
  EngineStatus saved_status = supervisor_status;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A fresh folder each time: a pump may still hold the last run's log open.
    static int runs = 0;
    // The counter is static across tests, so calling TearDown and SetUp again inside one test
    // still gets a new folder, for example ending in -3 on the third run.
    scratch.emplace(std::string("ws-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(++runs));
    base = fs::absolute(scratch->path()).string();
    fs::create_directories(path_join(base, path_join("build", path_join("rocblas", "library"))));
    fs::create_directories(path_join(base, path_join("build", path_join("hipblaslt", "library"))));
    fs::create_directories(path_join(base, "models"));
    fs::copy_file(FAKE_ENGINE_EXE, engine_exe());
    for (const char* w : {"solvik.vwt", "solvik-mtp.vwt", "solvik-vision.vwt"}) write_file(models(w), "w");
    port = free_port();
    conf = {{"MODEL_DIR", path_join(base, "models")}, {"ENGINE_PORT", std::to_string(port)}};
    platform::env_set("FAKE_ENGINE_RECORD", record_path());
    // Writes a script file and sets FAKE_ENGINE_SCRIPT even when a test gives no script, so every
    // start reads a file from this workspace.
    script({});
    monitor_settings = MonitorSettings{50, 0};
    supervisor_status = EngineStatus{};
  }

  void TearDown() override {
    std::string err;
    engine_stop(&err);
    // Asks the engine to stop, then polls for up to 10 s until the supervisor no longer holds an
    // engine process. Only after that is it safe to reset the globals.
    EXPECT_TRUE(wait_until([] { return !owns_engine(); }, 10000)) << "engine still owned";
    monitor_settings = MonitorSettings{};
    // Tests may swap in their own probe, such as one that never reports ready, so the default is
    // restored for the next test.
    engine_probe = tcp_probe;
    platform::env_unset("FAKE_ENGINE_SCRIPT");
    platform::env_unset("FAKE_ENGINE_RECORD");
    supervisor_status = saved_status;
    // Runs last, after the engine is gone, so the folder is removed only once nothing started from
    // it is still running.
    scratch.reset();
  }

  std::string engine_exe() const {
    return path_join(base, path_join("build", std::string("tavrin-engine-win") + platform::kExeSuffix));
  }
  std::string models(const std::string& name) const { return path_join(path_join(base, "models"), name); }
  std::string record_path() const { return path_join(base, "record.jsonl"); }

  // The stand-in engine's script for the next start.
  void script(const nlohmann::json& s) {
    write_file(path_join(base, "script.json"), s.dump());
    platform::env_set("FAKE_ENGINE_SCRIPT", path_join(base, "script.json"));
  }

  static bool owns_engine() {
    MutexLock lock(supervisor_mutex);
    return !engine_process.empty();
  }

  static EngineStatus own_status() {
    MutexLock lock(supervisor_mutex);
    return supervisor_status;
  }

  template <class Pred>
  static bool wait_until(Pred pred, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The predicate is checked before the deadline. With a timeout of 0, pred runs once and the
    // call returns its result.
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static bool wait_state(EngineState state, int timeout_ms = 10000) {
    return wait_until([&] { return own_status().state == state; }, timeout_ms);
  }

  // The start records written so far, oldest first.
  std::vector<nlohmann::json> start_records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      // Parsing does not throw, so a malformed or partly written line is dropped instead of
      // failing the read.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("ev", "") == "start") out.push_back(j);
    }
    return out;
  }
};
