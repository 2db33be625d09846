// Token-cache file load at start-up: files of N entries of 65,536 ids each,
// read into a fresh cache with the real tokenizer.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/token_cache.h"
#include "tokenizer/tokenizer.h"

namespace {

constexpr uint64_t kIdsPerEntry = 65536;

const Tokenizer& tok() {
  static const Tokenizer& t = []() -> const Tokenizer& {
    auto* p = new Tokenizer();
    std::string err;
    if (!p->load(TAVRIN_TOKENIZER_DIR, &err)) std::fprintf(stderr, "tokenizer: %s\n", err.c_str());
    return *p;
  }();
  return t;
}

std::string write_file(int entries) {
  std::string path = "tcache-load-" + std::to_string(entries) + ".bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  auto put = [&](const void* p, size_t n) { std::fwrite(p, 1, n, f); };
  const uint32_t version = 2;
  const uint32_t vocab = static_cast<uint32_t>(tok().vocab_size());
  const uint64_t count = static_cast<uint64_t>(entries);
  put("GDTC1\0\0\0", 8);
  put(&version, 4);
  put(&vocab, 4);
  put(&count, 8);
  std::vector<int32_t> ids(kIdsPerEntry, 7);
  for (int e = 0; e < entries; ++e) {
    ids[0] = 1000 + e;  // no entry is a prefix of another
    put(&kIdsPerEntry, 8);
    put(ids.data(), ids.size() * 4);
  }
  std::fclose(f);
  return path;
}

void BM_LoadFile(benchmark::State& state) {
  const std::string path = write_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto* cache = new TokenCache();
    cache->path = path;
    state.ResumeTiming();
    cache->load(tok());
    state.PauseTiming();
    delete cache;
    state.ResumeTiming();
  }
  state.counters["ids"] = static_cast<double>(state.range(0) * kIdsPerEntry);
  std::remove(path.c_str());
}
// Logs its "loaded" line per run: run with stderr discarded.
BENCHMARK(BM_LoadFile)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
