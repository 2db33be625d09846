// engine_status latency with nothing on the engine port and with a listener.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "ops/supervisor.h"
#include "platform/net.h"

namespace {

// Arg 0: nothing listening; 1: a listener on the port.
void BM_EngineStatus(benchmark::State& state) {
  // Binding port 0 on loopback gets a port from the system. With argument 0 the socket is closed
  // at once, so nothing listens on that port during the loop.
  platform::net_init();
  platform::socket_t l = platform::tcp_socket();
  std::uint32_t lo = 0;
  platform::parse_ipv4("127.0.0.1", &lo);
  platform::bind_ipv4(l, lo, 0);
  platform::listen_socket(l, 1024);
  const int port = platform::local_port(l);
  if (state.range(0) == 0) platform::close_socket(l);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine_status("127.0.0.1", port));
    // Each call is timed with its own clock, so percentiles can be taken beside the benchmark's
    // mean.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (state.range(0) == 1) {  // drain the backlog
      std::string peer;
      // Accepts and closes one queued connection per iteration, so the 1024-deep backlog does not
      // fill over the 2000 iterations.
      platform::close_socket(platform::accept_socket(l, &peer));
    }
  }
  std::sort(us.begin(), us.end());
  // With 2000 samples these pick sorted indices 1000 and 1980.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  if (state.range(0) == 1) platform::close_socket(l);
}
BENCHMARK(BM_EngineStatus)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
