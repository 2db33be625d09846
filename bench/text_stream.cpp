// Text path: token bytes -> whole characters -> stop strings -> released text.
// Arguments: stop set (0: none, 1: four, 2: a thousand, 3: one 10-byte,
// 4: one 1 MB string) and the number of tokens.
#include "engine/text_stream.h"

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

std::string word(std::mt19937& rng, size_t len) {
  std::string w;
  for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  return w;
}

// Ordinary text: words of 2-9 letters, spaces, an accented letter now and then.
const std::vector<std::string>& token_table() {
  // The table is built once, on first call, from a fixed seed, so every run and every argument set
  // sees the same 4096 tokens.
  static const std::vector<std::string> table = [] {
    std::mt19937 rng(1);
    std::vector<std::string> t;
    for (int i = 0; i < 4096; ++i) {
      // word(rng, 2 + rng() % 4) gives 2 to 5 letters; two tokens in three (i not a multiple of 3)
      // start with a space.
      std::string tok = (i % 3 ? " " : "") + word(rng, 2 + rng() % 4);
      // Every 17th token ends in a two-byte UTF-8 letter, so some token boundaries fall inside
      // runs of multi-byte characters.
      if (i % 17 == 0) tok += "\xC3\xA9";
      t.push_back(tok);
    }
    return t;
  }();
  return table;
}

// The fixed seed keeps each stop set identical across runs; kind 0, or any kind not listed, leaves
// the set empty.
std::vector<std::string> stop_set(int kind) {
  std::mt19937 rng(2);
  std::vector<std::string> s;
  switch (kind) {
    case 1: s = {"</answer>", "\n\nUser:", "<|end|>", "STOP"}; break;
    case 2:
      // Each of the 1000 stops is '#' followed by 4 to 15 letters.
      for (int i = 0; i < 1000; ++i) s.push_back("#" + word(rng, 4 + rng() % 12));
      break;
    case 3: s = {word(rng, 10)}; break;
    // 1 << 20 is 1,048,576 letters, one stop string far longer than any token.
    case 4: s = {word(rng, 1 << 20)}; break;
  }
  return s;
}

void BM_TextPath(benchmark::State& state) {
  const auto stops = stop_set(static_cast<int>(state.range(0)));
  const int64_t tokens = state.range(1);
  const auto& table = token_table();
  size_t released = 0;
  for (auto _ : state) {
    // A new TextStream each iteration, so no state carries over between runs; the release callback
    // only counts bytes.
    TextStream ts(
        stops, [&](int32_t id) { return table[static_cast<size_t>(id) % table.size()]; },
        [&](const std::string& p) {
          released += p.size();
          return true;
        });
    // 7919 is odd, so i * 7919 % 4096 visits every table entry once in each 4096 consecutive
    // tokens, in a scattered order.
    for (int64_t i = 0; i < tokens; ++i) ts.on_engine_token(static_cast<int32_t>(i * 7919 % 4096), 0.f);
    ts.final_flush();
    benchmark::DoNotOptimize(ts.released.size());
  }
  state.SetItemsProcessed(state.iterations() * tokens);
  // kIsRate divides the token count by time and kInvert flips it, giving seconds per token, which
  // the library prints with an SI prefix such as n.
  state.counters["ns_per_token"] = benchmark::Counter(static_cast<double>(tokens) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The two ArgsProduct calls add to one family: sets 0 to 2 run with 100,000 and 1,000,000 tokens,
// sets 3 and 4 with 1,000,000 and 10,000,000, ten runs in all.
BENCHMARK(BM_TextPath)
    ->ArgsProduct({{0, 1, 2}, {100000, 1000000}})
    ->ArgsProduct({{3, 4}, {1000000, 10000000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
