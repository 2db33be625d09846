// The generation run against the stand-in engine: per-token cost on a flood
// (against the bare line counter), admission with 64 threads on four slots,
// and the time from the engine's "D" line to the return with a full token
// cache. Log lines go to stderr: run with 2>/dev/null.
#include "engine/generation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/protocol.h"
#include "engine/settings.h"
#include "engine/token_cache.h"
#include "fake_engine/fake_engine.h"
#include "flood_reader.h"
#include "http/error.h"
#include "platform/env.h"
#include "platform/net.h"
#include "tokenizer/tokenizer.h"

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Process state for the runs: the real tokenizer, statistics in ./gen_bench.
void setup_once() {
  static const bool done = [] {
    std::string err;
    if (!tokenizer.load(TAVRIN_TOKENIZER_DIR, &err)) std::fprintf(stderr, "tokenizer: %s\n", err.c_str());
    std::filesystem::create_directories("gen_bench");
    platform::env_set("TAVRIN_REQSTAT_DIR", "gen_bench/reqstat");
    MutexLock lk(token_cache.mutex);
    token_cache.path.clear();
    return true;
  }();
  (void)done;
}

// `slots` fresh clients aimed at `addr`.
void make_pool(int32_t slots, const std::string& addr) {
  engine_addr = addr;
  slot_limit = slots;
  free_engine_clients.clear();
  engine_clients.clear();
  for (int32_t i = 0; i < slots; ++i) {
    engine_clients.push_back(std::make_unique<EngineClient>());
    free_engine_clients.push_back(engine_clients.back().get());
  }
}

void reset_cache(uint64_t budget) {
  MutexLock lk(token_cache.mutex);
  token_cache.entries.clear();
  token_cache.total_tokens = 0;
  token_cache.budget = budget;
  token_cache.path.clear();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- Per-token cost on a flood of ordinary text -------------------------

constexpr int64_t kFlood = 200000;

const std::vector<int32_t>& prose_ids() {
  static const std::vector<int32_t> ids = [] {
    setup_once();
    return tokenizer.encode(
        "The morning train left the station a little after seven. Most passengers read, a few slept, and "
        "one child counted the bridges out loud: twelve before the river, three after it. Nobody minded. "
        "When the conductor came through, he punched each ticket twice, as he had done for thirty years, "
        "and wished everyone a pleasant journey in two languages.\n\n");
  }();
  return ids;
}

fake::FakeEngine& flood_engine() {
  static fake::FakeEngine* fe =
      new fake::FakeEngine(fake::json{{"default", {{"flood", {{"count", kFlood}, {"ids", prose_ids()}}}}}});
  return *fe;
}

// The engine's raw emission rate on the same flood, counted bare.
void BM_FloodRawReader(benchmark::State& state) {
  fake::FakeEngine& fe = flood_engine();
  int64_t id = 1;
  for (auto _ : state) {
    EngineRequest r;
    r.id = id++;
    r.prompt = {1, 2, 3};
    if (bench_helpers::raw_flood_lines("127.0.0.1", fe.port(), r) != kFlood) state.SkipWithError("short flood");
  }
  state.SetItemsProcessed(state.iterations() * kFlood);
}
BENCHMARK(BM_FloodRawReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// run_generation on the flood, the text appended to a string; arg: stop strings.
void BM_GenerationFlood(benchmark::State& state) {
  fake::FakeEngine& fe = flood_engine();
  make_pool(1, fe.addr());
  reset_cache(4194304);
  const std::vector<std::string> four = {"<|stop-here|>", "THE END", "\n\n\n\n", "Goodbye, world"};
  std::string text;
  GenTextFn on_text = [&text](const std::string& piece) {
    text += piece;
    return true;
  };
  for (auto _ : state) {
    GenSpec s;
    s.prompt = {1, 2, 3};
    if (state.range(0) > 0) s.stop.assign(four.begin(), four.begin() + state.range(0));
    text.clear();
    GenOutcome o = run_generation(s, on_text, "bench", nullptr);
    if (o.completion_tokens != kFlood || text.empty()) state.SkipWithError("short flood");
  }
  state.SetItemsProcessed(state.iterations() * kFlood);
}
BENCHMARK(BM_GenerationFlood)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The three above in turns, five rounds, so that the machine's load falls on
// all alike; rates from the summed times.
void BM_FloodPaired(benchmark::State& state) {
  fake::FakeEngine& fe = flood_engine();
  make_pool(1, fe.addr());
  reset_cache(4194304);
  const std::vector<std::string> four = {"<|stop-here|>", "THE END", "\n\n\n\n", "Goodbye, world"};
  std::string text;
  GenTextFn on_text = [&text](const std::string& piece) {
    text += piece;
    return true;
  };
  int64_t id = 1 << 30;
  for (auto _ : state) {
    double raw_s = 0, none_s = 0, four_s = 0;
    for (int round = 0; round < 5; ++round) {
      EngineRequest r;
      r.id = id++;
      r.prompt = {1, 2, 3};
      double t = now_s();
      if (bench_helpers::raw_flood_lines("127.0.0.1", fe.port(), r) != kFlood) state.SkipWithError("short flood");
      raw_s += now_s() - t;
      for (int stops : {0, 4}) {
        GenSpec s;
        s.prompt = {1, 2, 3};
        s.stop.assign(four.begin(), four.begin() + stops);
        text.clear();
        t = now_s();
        GenOutcome o = run_generation(s, on_text, "bench", nullptr);
        (stops ? four_s : none_s) += now_s() - t;
        if (o.completion_tokens != kFlood || text.empty()) state.SkipWithError("short flood");
      }
    }
    const double n = 5.0 * kFlood;
    state.counters["raw_per_s"] = n / raw_s;
    state.counters["gen_per_s"] = n / none_s;
    state.counters["gen4_per_s"] = n / four_s;
    state.counters["gen_vs_raw"] = raw_s / none_s;
    state.counters["gen4_vs_raw"] = raw_s / four_s;
  }
}
BENCHMARK(BM_FloodPaired)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Admission with 64 threads on four slots ---------------------------

// The engine-bound rate as the stand-in engine delivers it: `conns`
// connections, each sending a GEN and reading to its D line, for `seconds`.
double raw_gen_rate(fake::FakeEngine& fe, int conns, double seconds, int64_t first_id) {
  std::atomic<int64_t> done{0};
  const double t0 = now_s();
  const double until = t0 + seconds;
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      platform::socket_t s = platform::connect_tcp("127.0.0.1", std::to_string(fe.port()), 1000, nullptr);
      if (s == platform::kInvalidSocket) return;
      platform::set_nodelay(s, true);
      char buf[4096];
      for (int64_t n = 0; now_s() < until; ++n) {
        EngineRequest r;
        r.id = first_id + c * 10000000 + n;
        r.prompt = {-1, c};
        const std::string line = format_gen_line(r);
        if (!platform::send_all(s, line.data(), line.size())) break;
        const std::string want = "D " + std::to_string(r.id) + " ";
        std::string got;
        bool ended = false;
        while (!ended) {
          long k = platform::recv_some(s, buf, sizeof buf);
          if (k <= 0) break;
          got.append(buf, static_cast<size_t>(k));
          ended = got.find(want) != std::string::npos && got.back() == '\n';
        }
        if (!ended) break;
        ++done;
      }
      platform::close_socket(s);
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / (now_s() - t0);
}

// Each GEN answered with a bare "D" after arg 0 ms; arg 1 threads (64, or 4
// for the rate without a queue) loop for 3 s.
// Admission wait: from the call to the engine seeing its GEN.
void BM_Admission64(benchmark::State& state) {
  setup_once();
  const int kThreads = static_cast<int>(state.range(1));
  constexpr int32_t kSlots = 4;
  const double seconds = 3.0;
  fake::FakeEngine fe(fake::json{{"default", {{"tokens", fake::json::array()}, {"first_delay_ms", state.range(0)}}}});
  std::mutex mu;
  std::map<int64_t, double> seen;  // thread * 2^32 + run -> GEN arrival
  fe.set_on_gen([&](const fake::json& f) -> std::optional<fake::json> {
    const double t = now_s();
    if (f["prompt"][0].get<int64_t>() < 0) return std::nullopt;  // the raw baseline
    const int64_t key = (f["prompt"][0].get<int64_t>() << 32) | f["prompt"][1].get<int64_t>();
    std::lock_guard<std::mutex> lk(mu);
    seen[key] = t;
    return std::nullopt;
  });
  make_pool(kSlots, fe.addr());
  reset_cache(0);
  for (auto _ : state) {
    const double raw_rate = raw_gen_rate(fe, kSlots, seconds, int64_t{1} << 40);
    std::atomic<int64_t> gens{0}, failed{0};
    std::vector<std::vector<std::pair<int64_t, double>>> starts(kThreads);
    const double t0 = now_s();
    const double until = t0 + seconds;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int32_t n = 0; now_s() < until; ++n) {
          GenSpec s;
          s.prompt = {i, n};
          starts[i].emplace_back((static_cast<int64_t>(i) << 32) | n, now_s());
          try {
            run_generation(s, nullptr, "bench", nullptr);
            ++gens;
          } catch (const http::Error&) {
            ++failed;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const double took = now_s() - t0;
    std::vector<double> waits;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto& per : starts)
        for (auto& [key, t] : per) {
          auto it = seen.find(key);
          if (it != seen.end()) waits.push_back((it->second - t) * 1000.0);
        }
    }
    state.counters["gens_per_s"] = static_cast<double>(gens.load()) / took;
    state.counters["raw_per_s"] = raw_rate;
    state.counters["vs_raw"] = static_cast<double>(gens.load()) / took / raw_rate;
    state.counters["failed"] = static_cast<double>(failed.load());
    state.counters["wait_p50_ms"] = percentile(waits, 0.50);
    state.counters["wait_p99_ms"] = percentile(waits, 0.99);
    state.counters["wait_max_ms"] = percentile(waits, 1.0);
    if (state.range(0) > 0) state.counters["bound_per_s"] = kSlots * 1000.0 / static_cast<double>(state.range(0));
  }
}
BENCHMARK(BM_Admission64)
    ->Args({10, 64})
    ->Args({0, 64})
    ->Args({10, 4})
    ->Args({0, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- Run end with a full cache --------------------------------------------

constexpr size_t kEntryIds = 262144;

// 64 entries of 65,536 ids of ordinary text: 4,194,304 in all, the default budget.
void fill_cache() {
  reset_cache(4194304);
  const std::vector<int32_t>& prose = prose_ids();
  for (int e = 0; e < 64; ++e) {
    std::vector<int32_t> ids(65536);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = prose[(i + static_cast<size_t>(e)) % prose.size()];
    ids[0] = 50000 + e;
    auto entry = TokenCache::make_entry(std::move(ids));
    MutexLock lk(token_cache.mutex);
    token_cache.insert(std::move(entry));
  }
}

// A prompt of kEntryIds - 1 ids of ordinary text; with the one generated id
// the entry has kEntryIds.
std::vector<int32_t> long_prompt(uint32_t seed) {
  const std::vector<int32_t>& prose = prose_ids();
  std::vector<int32_t> ids(kEntryIds - 1);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = prose[(i + seed) % prose.size()];
  return ids;
}

constexpr int32_t kHello = 9707;  // one ASCII word: released as soon as it arrives

// make_entry on the ids such a run stores.
void BM_MakeEntryRunSized(benchmark::State& state) {
  setup_once();
  std::vector<int32_t> ids = long_prompt(1);
  ids.push_back(kHello);
  for (auto _ : state) benchmark::DoNotOptimize(TokenCache::make_entry(ids));
}
BENCHMARK(BM_MakeEntryRunSized)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Time from the generated text (the "D" line follows at once) to the return.
// arg 0: one run at a time, no file; arg 1: four concurrent runs on four
// slots, no file; arg 2: the same with a file saved at most once a second.
void BM_RunEndFullCache(benchmark::State& state) {
  setup_once();
  const int mode = static_cast<int>(state.range(0));
  const int threads_n = mode == 0 ? 1 : 4;
  fake::FakeEngine fe(fake::json{{"default", {{"tokens", {kHello}}}}});
  make_pool(threads_n, fe.addr());
  context_len = static_cast<int32_t>(kEntryIds + 16);
  fill_cache();
  if (mode == 2) {
    MutexLock lk(token_cache.mutex);
    token_cache.path = "gen_bench/tcache.bin";
    token_cache.save_interval_s = 1;
  }
  std::vector<std::vector<int32_t>> prompts;
  for (uint32_t i = 0; i < 8; ++i) prompts.push_back(long_prompt(100 + i));
  const int runs_each = mode == 0 ? 100 : 60;
  for (auto _ : state) {
    struct End {
      double ms;
      int64_t save_ns;  // the save that began during the run end, else 0
      double make_ms;   // one run at a time: make_entry on its ids
    };
    std::mutex mu;
    std::vector<End> ends;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < runs_each; ++n) {
          GenSpec s;
          s.prompt = prompts[static_cast<size_t>(t * runs_each + n) % prompts.size()];
          s.prompt[0] = t * 1000 + n;  // every entry differs
          double text_at = 0;
          int64_t saved_before = 0;
          GenTextFn on_text = [&](const std::string&) {
            saved_before = token_cache.last_save_ns.load();
            text_at = now_s();
            return true;
          };
          run_generation(s, on_text, "bench", nullptr);
          const double end = now_s();
          const int64_t saved_after = token_cache.last_save_ns.load();
          double make_ms = 0;
          if (mode == 0) {
            // make_entry on the same ids, right after, under the same load.
            std::vector<int32_t> ids = prompts[static_cast<size_t>(n) % prompts.size()];
            ids[0] = t * 1000 + n;
            ids.push_back(kHello);
            const double m0 = now_s();
            benchmark::DoNotOptimize(TokenCache::make_entry(std::move(ids)));
            make_ms = (now_s() - m0) * 1000.0;
          }
          std::lock_guard<std::mutex> lk(mu);
          ends.push_back({(end - text_at) * 1000.0, saved_after != saved_before ? saved_after : 0, make_ms});
        }
      });
    }
    for (auto& th : threads) th.join();
    // Of the runs that saw a save begin, the slowest is taken as the one that wrote it.
    std::map<int64_t, size_t> writer;
    for (size_t i = 0; i < ends.size(); ++i) {
      if (ends[i].save_ns == 0) continue;
      auto [it, fresh] = writer.emplace(ends[i].save_ns, i);
      if (!fresh && ends[i].ms > ends[it->second].ms) it->second = i;
    }
    std::vector<double> all, others, saving;
    for (size_t i = 0; i < ends.size(); ++i) {
      all.push_back(ends[i].ms);
      bool wrote = ends[i].save_ns != 0 && writer[ends[i].save_ns] == i;
      (wrote ? saving : others).push_back(ends[i].ms);
    }
    state.counters["end_p50_ms"] = percentile(all, 0.50);
    state.counters["end_p99_ms"] = percentile(all, 0.99);
    state.counters["runs"] = static_cast<double>(all.size());
    if (mode == 0) {
      std::vector<double> makes;
      double end_sum = 0, make_sum = 0;
      for (const End& e : ends) {
        makes.push_back(e.make_ms);
        end_sum += e.ms;
        make_sum += e.make_ms;
      }
      state.counters["make_p50_ms"] = percentile(makes, 0.5);
      state.counters["end_vs_make"] = end_sum / make_sum;
    }
    if (mode == 2) {
      state.counters["saves"] = static_cast<double>(saving.size());
      state.counters["saving_p50_ms"] = percentile(saving, 0.5);
      state.counters["others_p99_ms"] = percentile(others, 0.99);
    }
  }
  {
    MutexLock lk(token_cache.mutex);
    token_cache.path.clear();
  }
  context_len = 262144;
}
BENCHMARK(BM_RunEndFullCache)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
