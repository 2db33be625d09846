// Loading the real tokenizer.json: wall time and the process's peak RSS.
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "tokenizer/tokenizer.h"

namespace {

// Peak resident set in MiB, from /proc (Linux only; 0 elsewhere).
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_tokenizer_load(benchmark::State& state) {
  double before = peak_rss_mib();
  for (auto _ : state) {
    Tokenizer t;
    std::string err;
    if (!t.load(TAVRIN_TOKENIZER_DIR, &err)) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(t.vocab_size());
  }
  state.counters["peak_rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

}  // namespace

BENCHMARK(BM_tokenizer_load)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
