// Streaming reasoning filter over large reasoning texts fed in small pieces,
// and the tool-result reordering of message validation.
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "prompt/messages.h"
#include "prompt/reasoning.h"

namespace {

using json = nlohmann::ordered_json;

// Reasoning of `bytes` bytes (the last half line feeds when asked), the
// closing tag and some content, cut into pieces of 3, 4 and 5 bytes.
std::vector<std::string> reasoning_pieces(size_t bytes, bool trailing_lf) {
  std::string text;
  const std::string words = "Let me think about this step by step. \xC3\xA9 ";
  size_t lf = trailing_lf ? bytes / 2 : 0;
  while (text.size() < bytes - lf) text += words;
  text.resize(bytes - lf);
  text.append(lf, '\n');
  text += "</think>\n\nThe answer is 42.";
  std::vector<std::string> pieces;
  for (size_t at = 0, k = 0; at < text.size(); ++k) {
    size_t n = 3 + k % 3;
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  return pieces;
}

void BM_ReasoningFilter(benchmark::State& state) {
  const auto pieces = reasoning_pieces(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  for (auto _ : state) {
    ReasoningFilter f;
    std::string r, c;
    for (const auto& p : pieces) {
      r.clear();
      c.clear();
      f.feed(p, &r, &c);
    }
    f.flush(&r, &c);
    benchmark::DoNotOptimize(f.reasoning_sent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(total) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ReasoningFilter)
    ->ArgsProduct({{1 << 10, 100 << 10, 1 << 20}, {0, 1}})
    ->ArgNames({"bytes", "lf_tail"})
    ->Unit(benchmark::kMicrosecond);

// One assistant turn with N calls, then the N results in reverse order.
json reversed_results(int n) {
  json list = json::array();
  json calls = json::array();
  for (int i = 0; i < n; ++i) {
    calls.push_back({{"id", "call_" + std::to_string(i)},
                     {"type", "function"},
                     {"function", {{"name", "f"}, {"arguments", json::object()}}}});
  }
  list.push_back({{"role", "assistant"}, {"tool_calls", std::move(calls)}});
  for (int i = n - 1; i >= 0; --i) {
    list.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i)}, {"content", "ok"}});
  }
  return list;
}

void BM_ValidateMessagesReorder(benchmark::State& state) {
  json list = reversed_results(static_cast<int>(state.range(0)));
  std::string err;
  for (auto _ : state) {
    bool ok = validate_messages(&list, &err);
    benchmark::DoNotOptimize(ok);
    // Back to reverse order for the next round (the arguments are objects already).
    state.PauseTiming();
    std::reverse(list.begin() + 1, list.end());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ValidateMessagesReorder)->Arg(900)->Arg(9000)->Arg(90000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
