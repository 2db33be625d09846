// A tray poll against a hung engine (connection accepted, SNAP never
// answered): how long the poll takes, and how long the window thread's
// request calls take meanwhile.
#include <algorithm>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "fake_engine/fake_engine.h"
#include "tray/recording_shell.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_TrayPollHungEngine(benchmark::State& state) {
  fake::FakeEngine engine(fake::json{{"connection", "silent"}});
  TrayFixture f;
  f.next_status = engine_state(EngineState::running);
  f.tray.context.engine_address = [&engine] { return std::make_pair(std::string("127.0.0.1"), engine.port()); };
  std::thread poller(tray_poll_thread, std::ref(f.tray));
  double worst_request_us = 0;
  auto posted = [&f] {
    std::lock_guard<std::mutex> lk(f.tray.mutex);
    return f.shell.posts;
  };
  auto idle = [&f] {
    std::lock_guard<std::mutex> lk(f.tray.mutex);
    return !f.tray.poll_requested;
  };
  for (auto _ : state) {
    while (!idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a late tick's poll
    int posts = posted();
    auto t0 = Clock::now();
    tray_request_poll(f.tray);
    // The window thread keeps ticking (every 10 ms) while the poll runs.
    while (posted() == posts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto r0 = Clock::now();
      tray_request_poll(f.tray);
      worst_request_us =
          std::max(worst_request_us, std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["worst_request_us"] = worst_request_us;
  {
    std::lock_guard<std::mutex> lk(f.tray.mutex);
    f.tray.quitting = true;
  }
  f.tray.cv.notify_one();
  poller.join();
}
BENCHMARK(BM_TrayPollHungEngine)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
