// The engine log pump against the same output written straight to a file,
// and how soon after the port opens a start reads "running".
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ops/engine_monitor.h"
#include "ops/engine_start.h"
#include "ops/supervisor.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The engine's whole output (its variable lines and 200 MiB of dots), as
// the straight-to-file run measured it.
uintmax_t output_bytes = 200ULL << 20;

// Elapsed wall time in seconds; used as the manual iteration time.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Binds port 0, reads the port the system chose, then closes the socket, so the port is only known
// to be free at that moment.
int free_port() {
  platform::socket_t s = platform::tcp_socket();
  std::uint32_t lo = 0;
  platform::parse_ipv4("127.0.0.1", &lo);
  platform::bind_ipv4(s, lo, 0);
  int port = platform::local_port(s);
  platform::close_socket(s);
  return port;
}

// Copies supervisor_status under supervisor_mutex, so its fields are read as one consistent
// snapshot.
EngineStatus own_status() {
  MutexLock lock(supervisor_mutex);
  return supervisor_status;
}

// A workspace under the working directory with the stand-in engine and a script.
std::string workspace(const std::string& script) {
  // Removes any earlier workspace first, so each benchmark starts with fresh directories, weight
  // files and script.
  const std::string base = (fs::current_path() / "bench-engine-ws").string();
  fs::remove_all(base);
  fs::create_directories(base + "/build/rocblas/library");
  fs::create_directories(base + "/build/hipblaslt/library");
  fs::create_directories(base + "/models");
  fs::copy_file(FAKE_ENGINE_EXE, base + "/build/tavrin-engine-win");
  for (const char* w : {"solvik.vwt", "solvik-mtp.vwt", "solvik-vision.vwt"})
    std::ofstream(base + "/models/" + w) << "w";
  std::ofstream(base + "/script.json") << script;
  // Set in this process's environment, so engines started from here inherit the script path.
  platform::env_set("FAKE_ENGINE_SCRIPT", base + "/script.json");
  return base;
}

// 209715200 is 200 << 20, the same count that output_bytes starts with.
const std::string kFlood = R"({"process":{"stdout_bytes":209715200,"listen":false,"exit_code":0}})";

void BM_OutputStraightToFile(benchmark::State& state) {
  const std::string base = workspace(kFlood);
  // Shell redirection sends the output straight to the file, so this process reads none of it.
  const std::string cmd = base + "/build/tavrin-engine-win > " + base + "/direct.log";
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("engine failed");
    state.SetIterationTime(seconds_since(t0));
  }
  // Stores the measured size, so a later pump run waits for exactly the bytes the engine really
  // wrote.
  output_bytes = fs::file_size(base + "/direct.log");
  state.counters["MB"] = static_cast<double>(output_bytes) / 1e6;
}
BENCHMARK(BM_OutputStraightToFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OutputThroughPump(benchmark::State& state) {
  const std::string base = workspace(kFlood);
  ConfMap conf{{"MODEL_DIR", base + "/models"}, {"ENGINE_PORT", std::to_string(free_port())}};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string err;
    if (!engine_start(base, conf, &err)) state.SkipWithError(err.c_str());
    const std::string log = own_status().log;
    // Uses the error_code overload, so a log file that does not exist yet reads as 0 bytes instead
    // of throwing.
    auto written = [&log] {
      std::error_code ec;
      uintmax_t n = fs::file_size(log, ec);
      return ec ? 0 : n;
    };
    while (written() < output_bytes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Timing stops once the log holds output_bytes, not when the engine exits. The untimed wait
    // after it lets the state leave starting before the next start.
    state.SetIterationTime(seconds_since(t0));
    while (own_status().state == EngineState::starting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
BENCHMARK(BM_OutputThroughPump)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Production tick; the engine opens its port 0, 50, ... 950 ms after its
// start, so the opening falls at every phase of the monitor's tick.
void BM_RunningAfterPortOpens(benchmark::State& state) {
  const std::string base = workspace("{}");
  std::vector<double> lag;
  for (auto _ : state) {
    // Iteration k gets a delay of 50·k ms, so the 20 iterations cover 0 to 950 ms. The script file
    // is rewritten in place at the path the environment variable already holds.
    std::ofstream(base + "/script.json") << R"({"process":{"listen_delay_ms":)" << 50 * lag.size() << "}}";
    // A new port each iteration keeps the probe from reaching a previous engine.
    const int port = free_port();
    ConfMap conf{{"MODEL_DIR", base + "/models"}, {"ENGINE_PORT", std::to_string(port)}};
    std::string err;
    if (!engine_start(base, conf, &err)) state.SkipWithError(err.c_str());
    while (!tcp_probe("127.0.0.1", port)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The open time is the first successful probe, polled every 2 ms, so each lag is accurate to a
    // few milliseconds.
    auto opened = Clock::now();
    while (own_status().state != EngineState::running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lag.push_back(seconds_since(opened));
    // Stopping, then waiting for stopped, keeps each start from overlapping the previous engine.
    engine_stop(&err);
    while (own_status().state != EngineState::stopped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(lag.begin(), lag.end());
  state.counters["p50_s"] = lag[lag.size() / 2];
  // With 20 samples, p50 is sorted index 10, and the largest lag is reported as p99.
  state.counters["p99_s"] = lag.back();
}
BENCHMARK(BM_RunningAfterPortOpens)->Iterations(20)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
