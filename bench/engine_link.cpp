// The engine link: GEN line building, line cutting, and generate against the
// stand-in engine's flood compared with a bare line counter.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/engine_client.h"
#include "engine/protocol.h"
#include "fake_engine/fake_engine.h"
#include "flood_reader.h"

namespace {

// Fills `prompt_ids` prompt ids from a fixed formula that keeps each value below 248000. The id,
// stop ids and sampling fields are also fixed, so every line carries the same fields and only its
// length varies.
EngineRequest gen_request(int64_t prompt_ids) {
  EngineRequest r;
  r.id = 123456;
  r.max_new = 4096;
  r.stop_ids = {248046, 248044};
  for (int64_t i = 0; i < prompt_ids; ++i) r.prompt.push_back(static_cast<int32_t>((i * 7919) % 248000));
  r.sampling.sampled = true;
  r.sampling.temperature = 0.7f;
  r.sampling.top_p = 0.95f;
  r.sampling.top_k = 20;
  return r;
}

void BM_FormatGenLine(benchmark::State& state) {
  const EngineRequest r = gen_request(state.range(0));
  // Builds and returns a new string each time, so the cost of its allocation is counted, unlike
  // the kept-buffer variant below.
  for (auto _ : state) benchmark::DoNotOptimize(format_gen_line(r));
  // Items are prompt ids, so the rate reads as ids formatted per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatGenLine)->Arg(26214)->Arg(262144)->Unit(benchmark::kMicrosecond);

// Into one buffer kept between calls, as the engine client does.
void BM_FormatGenLineKept(benchmark::State& state) {
  const EngineRequest r = gen_request(state.range(0));
  std::string line;
  for (auto _ : state) {
    format_gen_line(r, &line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatGenLineKept)->Arg(26214)->Arg(262144)->Unit(benchmark::kMicrosecond);

// Lines of a typical T reply, handed over `per_receive` lines at a time.
void BM_LineCutting(benchmark::State& state) {
  const int64_t per_receive = state.range(0);
  // One 20-byte T line; with argument 4096 each append hands over 81,920 bytes.
  const std::string one = "T 1234 151646 -0.25\n";
  std::string chunk;
  for (int64_t i = 0; i < per_receive; ++i) chunk += one;
  LineBuffer b;
  std::string line;
  for (auto _ : state) {
    b.append(chunk.data(), chunk.size());
    while (b.next_line(line)) benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations() * per_receive);
}
BENCHMARK(BM_LineCutting)->Arg(1)->Arg(4096);

constexpr int64_t kFlood = 200000;

EngineRequest flood_request(int64_t id) {
  EngineRequest r;
  r.id = id;
  // The reply's length is set by the engine's flood script (kFlood lines), not by this request.
  r.max_new = 0;
  r.prompt = {1, 2, 3};
  return r;
}

fake::FakeEngine& flood_engine() {
  // The static pointer is never deleted, so the engine is created on first use and serves both
  // flood benchmarks for the rest of the process.
  static fake::FakeEngine* fe =
      new fake::FakeEngine(fake::json{{"default", {{"flood", {{"count", kFlood}, {"ids", {151646, 13}}}}}}});
  return *fe;
}

// The engine's raw emission rate: one T line per write, counted bare.
void BM_FloodRawReader(benchmark::State& state) {
  fake::FakeEngine& fe = flood_engine();
  // A new id per iteration gives each request its own "D <id> " line, which the raw reader looks
  // for.
  int64_t id = 1;
  for (auto _ : state) {
    // raw_flood_lines returns -1 on failure, which also fails this check.
    int64_t n = bench_helpers::raw_flood_lines("127.0.0.1", fe.port(), flood_request(id++));
    if (n != kFlood) state.SkipWithError("short flood");
  }
  state.SetItemsProcessed(state.iterations() * kFlood);
}
BENCHMARK(BM_FloodRawReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FloodGenerate(benchmark::State& state) {
  fake::FakeEngine& fe = flood_engine();
  EngineClient c;
  // One connection, opened before the loop, carries every generate call.
  c.connect(fe.addr(), nullptr, 1.0);
  // These ids start far above those BM_FloodRawReader sends to the same engine.
  int64_t id = 1000000;
  int64_t sum = 0;
  for (auto _ : state) {
    EngineResult r = c.generate(
        flood_request(id++),
        [&](int32_t t, float) {
          sum += t;
          return true;
        },
        nullptr);
    // A run counts only if it finished and delivered exactly kFlood tokens.
    if (!r.done || static_cast<int64_t>(r.tokens.size()) != kFlood) state.SkipWithError("short flood");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kFlood);
}
BENCHMARK(BM_FloodGenerate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
