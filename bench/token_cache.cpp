// Token cache: reuse against a fresh encode, entry building, snapshot positions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/snapshots.h"
#include "engine/token_cache.h"
#include "prompt/chat_template.h"
#include "prompt/tokenizer.h"

namespace {

const Tokenizer& tok() {
  static const Tokenizer& t = [] () -> const Tokenizer& {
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
  static Cached& c = [] () -> Cached& {
    auto* p = new Cached();
    p->prompt = text_of(262144);
    auto ids = tok().encode(p->prompt);
    auto e = TokenCache::make_entry(std::move(ids), tok());
    p->prompt = e->text;
    std::lock_guard<std::mutex> lock(p->cache.mutex);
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
    std::lock_guard<std::mutex> lock(c.cache.mutex);
    all = c.cache.entries[0]->ids;
  }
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
  for (const auto& s : tok().encode_with_offsets(r.prompt)) {
    ids.push_back(s.id);
    offsets.push_back(s.begin);
  }
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_positions(m, opts, r.prompt, ids, offsets));
  state.counters["prompt_bytes"] = static_cast<double>(r.prompt.size());
}
BENCHMARK(BM_SnapshotPositions)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
