// expand_vars and the reader on long values: time must grow linearly. The
// sizes keep every expansion under the reader's 1 MiB bound.
#include "ops/service_conf.h"

#include <optional>

#include <benchmark/benchmark.h>

namespace {

void no_env() {
  set_conf_env([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
}

std::string value_of(size_t bytes, int kind) {
  std::string s;
  s.reserve(bytes + 8);
  while (s.size() < bytes) s += kind == 0 ? "${" : kind == 1 ? "$A/x " : "plain text ";
  return s;
}

void BM_ExpandVars(benchmark::State& state) {
  no_env();
  std::string v = value_of(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  ConfMap vars{{"A", "value"}};
  for (auto _ : state) benchmark::DoNotOptimize(expand_vars(v, vars));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
// kind 0: unclosed "${" runs; 1: many references; 2: no references.
BENCHMARK(BM_ExpandVars)->ArgsProduct({{100 << 10, 600 << 10}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

void BM_LoadLine(benchmark::State& state) {
  no_env();
  std::string text = "K=\"${K:-" + value_of(static_cast<size_t>(state.range(0)), 1) + "}\"\n";
  for (auto _ : state) {
    ConfMap m;
    apply_service_conf_text(text, m);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadLine)->Arg(100 << 10)->Arg(600 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
