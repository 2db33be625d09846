// Token cache: reuse against a fresh encode, entry building, snapshot positions.
#include "engine/token_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/snapshots.h"
#include "prompt/chat_template.h"
#include "tokenizer/tokenizer.h"

namespace {

const Tokenizer& tok() {
  // Allocated once and never freed, so the tokenizer outlives static destruction; a load failure
  // is only printed and the benchmarks still run.
  static const Tokenizer& t = []() -> const Tokenizer& {
    auto* p = new Tokenizer();
    std::string err;
    if (!p->load(TAVRIN_TOKENIZER_DIR, &err)) std::fprintf(stderr, "tokenizer: %s\n", err.c_str());
    return *p;
  }();
  return t;
}

// Chat-like text of about `ids` tokens.
std::string text_of(size_t ids) {
  std::string s = "<|im_start|>user\n";
  const char* words[] = {"The ", "token ", "cache ", "keeps ", "ids, ", "naïve ", "日本語 ", "123 ", "\n"};
  size_t i = 0;
  // The whole string is re-encoded after each batch of 512 words, so the result can overshoot
  // `ids` by up to one batch; 7 and 9 share no factor, so all nine words appear.
  while (tok().encode(s).size() < ids) {
    for (int k = 0; k < 512; ++k) s += words[(i++ * 7) % 9];
  }
  return s;
}

struct Cached {
  std::string prompt;
  TokenCache cache;
};

Cached& cached_prompt() {
  static Cached& c = []() -> Cached& {
    auto* p = new Cached();
    // 262,144 is 1 << 18 tokens.
    p->prompt = text_of(262144);
    auto ids = tok().encode(p->prompt);
    auto e = TokenCache::make_entry(std::move(ids), tok());
    // The prompt is replaced with the entry's own text, so later encodes are given exactly the
    // text the cached entry records.
    p->prompt = e->text;
    // insert is called with cache.mutex held; every use of insert and entries in this file follows
    // that order.
    MutexLock lock(p->cache.mutex);
    p->cache.insert(std::move(e));
    return *p;
  }();
  return c;
}

void BM_EncodeCached(benchmark::State& state) {
  Cached& c = cached_prompt();
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  std::string err;
  // Each call logs its reuse line: run with stderr discarded.
  for (auto _ : state) c.cache.encode(c.prompt, nullptr, &ids, &offsets, &err, tok());
  state.counters["ids"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_EncodeCached)->Unit(benchmark::kMillisecond);

void BM_EncodeUncached(benchmark::State& state) {
  Cached& c = cached_prompt();
  // A cache with no entries, giving the full encode of the same prompt as a baseline.
  TokenCache empty;
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  std::string err;
  for (auto _ : state) empty.encode(c.prompt, nullptr, &ids, &offsets, &err, tok());
  state.counters["ids"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_EncodeUncached)->Unit(benchmark::kMillisecond);

void BM_MakeEntry(benchmark::State& state) {
  Cached& c = cached_prompt();
  std::vector<int32_t> all;
  {
    MutexLock lock(c.cache.mutex);
    all = c.cache.entries[0]->ids;
  }
  // Keeps the first 26,214 ids (about a tenth) or all 262,144.
  all.resize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(TokenCache::make_entry(all, tok()));
}
BENCHMARK(BM_MakeEntry)->Arg(26214)->Arg(262144)->Unit(benchmark::kMillisecond);

void BM_SnapshotPositions(benchmark::State& state) {
  using Json = nlohmann::ordered_json;
  Json m = Json::array();
  for (int64_t i = 0; i < state.range(0); ++i)
    m.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(2500, 'a' + i % 26)}});
  chat_template::RenderOptions opts;
  auto r = chat_template::render(m, opts);
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  // ids and offsets come from one encode, so entry k of each describes the same token.
  for (const auto& s : tok().encode_with_offsets(r.prompt)) {
    ids.push_back(s.id);
    offsets.push_back(s.begin);
  }
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_positions(m, opts, r.prompt, ids, offsets));
  state.counters["prompt_bytes"] = static_cast<double>(r.prompt.size());
}
BENCHMARK(BM_SnapshotPositions)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A full cache: 64 entries of 65,536 ids. Each caller takes one entry whole;
// p50/p99 of single calls are reported as counters (microseconds).
TokenCache& full_cache() {
  static TokenCache& c = []() -> TokenCache& {
    auto* p = new TokenCache();
    // The save in BM_InsertDuringSave writes to this file.
    p->path = "bench_tcache.bin";
    p->save_interval_s = 0;
    const std::vector<int32_t> base = tok().encode(text_of(65536));
    for (int32_t k = 0; k < 64; ++k) {
      // 65,535 ids plus the lead id make 65,536; ids[1] = k makes each of the 64 entries differ at
      // its second id.
      std::vector<int32_t> ids(base.begin(), base.begin() + 65535);
      ids.insert(ids.begin(), 248045);  // "<|im_start|>"-like lead keeps entries apart
      ids[1] = k;
      auto e = TokenCache::make_entry(std::move(ids), tok());
      MutexLock lock(p->mutex);
      p->insert(std::move(e));
    }
    return *p;
  }();
  return c;
}

void BM_EncodeFullCache(benchmark::State& state) {
  TokenCache& c = full_cache();
  std::vector<std::string> prompts;
  {
    MutexLock lock(c.mutex);
    for (auto& e : c.entries) prompts.push_back(e->text);
  }
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  std::string err;
  std::vector<double> us;
  // Threads start 7 entries apart: thread 15 starts at 105, which is entry 41 of 64.
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    c.encode(prompts[i++ % prompts.size()], nullptr, &ids, &offsets, &err, tok());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 200 iterations the p50 is index 100 and the p99 index 198; kAvgThreads averages each
  // counter over the threads.
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_EncodeFullCache)->Threads(1)->Threads(16)->Iterations(200)->UseRealTime();

// How long an insert waits for the mutex while a save of the full cache writes.
void BM_InsertDuringSave(benchmark::State& state) {
  TokenCache& c = full_cache();
  double worst = 0;
  for (auto _ : state) {
    std::thread saver([&] { c.save(tok()); });
    // The 300 µs pause lets the saver start first, so the lock below is likely taken while the
    // save runs.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    auto e = TokenCache::make_entry({248045, 1, 2, 3}, tok());
    auto t0 = std::chrono::steady_clock::now();
    {
      MutexLock lock(c.mutex);
      // The wait is measured from just before the lock to the moment it is held, not including the
      // insert.
      worst = std::max(worst, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      c.insert(e);
    }
    // Joined inside the loop, so saves never overlap and each iteration starts with no save
    // running.
    saver.join();
  }
  state.counters["worst_wait_us"] = worst;
}
BENCHMARK(BM_InsertDuringSave)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
