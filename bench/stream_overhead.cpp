// The engine's emission rate as a bare engine client sees it: one generation
// of N one-byte tokens read with a no-op token callback. bench/stream_overhead.py
// compares it with what a streaming client receives through tavrin-win.
// BM_BareClientPaced reads a generation paced at 1 ms between tokens; its CPU
// time per token is the bare reader's cost at that pace.
// TAVRIN_BENCH_ENGINE=host:port names an engine (the stand-in program with a
// flood reply per max_new); without it an in-process stand-in is used.
#include <string>

#include <benchmark/benchmark.h>

#include "engine/engine_client.h"
#include "engine/protocol.h"
#include "fake_engine/fake_engine.h"
#include "platform/env.h"

namespace {

constexpr int kPacedTokens = 2000;

std::string engine_address() {
  std::string addr = platform::env_value("TAVRIN_BENCH_ENGINE");
  if (!addr.empty()) return addr;
  // Token 97 is one byte ("a") in the synthetic tokenizer fixture.
  fake::json rules = fake::json::array();
  for (int n : {10000, 100000})
    rules.push_back({{"match", {{"max_new", n}}}, {"reply", {{"flood", {{"count", n}, {"ids", {97}}}}}}});
  rules.push_back({{"match", {{"max_new", kPacedTokens}}},
                   {"reply", {{"flood", {{"count", kPacedTokens}, {"ids", {97}}}}, {"gap_ms", 1}}}});
  static fake::FakeEngine* fe = new fake::FakeEngine(fake::json{{"rules", rules}});
  return fe->addr();
}

void BM_BareClient(benchmark::State& state) {
  static const std::string addr = engine_address();
  const int64_t n = state.range(0);
  EngineClient c;
  if (!c.connect(addr, nullptr, 1.0)) {
    state.SkipWithError("no engine");
    return;
  }
  int64_t id = 1;
  for (auto _ : state) {
    EngineRequest r;
    r.id = id++;
    r.max_new = n;
    r.prompt = {1, 2, 3};
    r.stop_ids = {248046, 248044};
    EngineResult res = c.generate(
        r, [](int32_t, float) { return true; }, nullptr);
    if (!res.done || static_cast<int64_t>(res.tokens.size()) != n) state.SkipWithError("short flood");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BareClient)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareClient)
    ->Name("BM_BareClientPaced")
    ->Arg(kPacedTokens)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
