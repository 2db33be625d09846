// Encoder throughput on the corpora that bench/encode_compare.py writes, and
// the two long inputs that must stay near-linear (one 1 MB pre-token of
// letters, one letter followed by 1 MB of combining marks).
//
// With --serve it times single calls on request instead, for a driver that
// interleaves them with another encoder's: each stdin line "TEXT [IDS_OUT]",
// TEXT a file, gen:BYTES (generated prose), letters:BYTES (one pre-token of
// random letters) or marks:BYTES (a letter and combining marks), answers "wall_ms cpu_ms tokens
// faults" after one call and writes the ids, one per line, to IDS_OUT.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/env.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_encode_stages.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

const Tokenizer& tok() {
  static const Tokenizer* t = [] {
    auto* t = new Tokenizer;
    std::string err;
    if (!t->load(TAVRIN_TOKENIZER_DIR, &err)) std::fprintf(stderr, "tokenizer: %s\n", err.c_str());
    return t;
  }();
  return *t;
}

std::string corpus_dir() {
  const std::string d = platform::env_value("TAVRIN_ENCODE_CORPORA");
  return d.empty() ? std::string(TAVRIN_SOURCE_DIR) + "/build/cache/bench-corpora" : d;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void encode_text(benchmark::State& state, const std::string& text) {
  if (text.empty()) {
    state.SkipWithError("empty corpus (run bench/encode_compare.py)");
    return;
  }
  const Tokenizer& t = tok();  // loaded outside the timed loop
  std::size_t tokens = 0;
  const long faults_before = minor_faults();
  for (auto _ : state) {
    auto spans = t.encode_with_offsets(text);
    tokens = spans.size();
    benchmark::DoNotOptimize(spans.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
  state.counters["tokens"] = double(tokens);
  // First touches of fresh pages per call: what reused buffers avoid.
  state.counters["faults"] = double(minor_faults() - faults_before) / double(state.iterations());
}

void BM_Corpus(benchmark::State& state, const char* name) {
  static std::string text;
  text = read_file(corpus_dir() + "/" + name + ".txt");
  encode_text(state, text);
}

std::string random_letters(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, 'a');
  for (char& c : s) c = char('a' + rng() % 26);
  return s;
}

std::string marks(std::size_t bytes) {
  std::string s = "a";
  for (std::size_t i = 0; s.size() < bytes; ++i) utf8::append(&s, i % 2 ? 0x316 : 0x301);
  return s;
}

// Unique prose-like text: words of 1-9 letters from a list of 20,000, drawn
// with Zipf-like frequencies (rank r about as often as 1/r), capitals, commas,
// full stops and paragraph breaks. Nothing repeats as a block, as it would in
// a corpus file copied to size.
std::string generated_prose(std::size_t n) {
  std::mt19937 rng(11);
  std::vector<std::string> words(20000);
  for (auto& w : words) {
    const std::size_t len = 1 + rng() % 9;
    for (std::size_t k = 0; k < len; ++k) w += char('a' + rng() % 26);
  }
  std::uniform_real_distribution<double> u(0.0, std::log(double(words.size())));
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    const std::string& w = words[std::size_t(std::exp(u(rng))) - 1];
    s += w;
    if (rng() % 8 == 0) s[s.size() - w.size()] = char(s[s.size() - w.size()] - 32);
    const unsigned r = rng() % 40;
    s += r == 0 ? ".\n\n" : r < 3 ? ". " : r < 5 ? ", " : " ";
  }
  s.resize(n);
  return s;
}

// 1 MB and 10 MB: the work is linear, so the time should be too.
void BM_GeneratedProse(benchmark::State& state) { encode_text(state, generated_prose(std::size_t(state.range(0)))); }

void BM_OneLongPretoken(benchmark::State& state) { encode_text(state, random_letters(std::size_t(state.range(0)))); }

void BM_LongMarkRun(benchmark::State& state) { encode_text(state, marks(std::size_t(state.range(0)))); }

// The literal merge on the same letters, to show what the fast form avoids.
void BM_LiteralMergeLetters(benchmark::State& state) {
  const std::string text = random_letters(std::size_t(state.range(0)));
  tok();
  std::vector<encode_stages::Piece> base;
  for (std::size_t k = 0; k < text.size(); ++k) {
    std::string key;
    utf8::append(&key, byte_to_unicode[static_cast<unsigned char>(text[k])]);
    base.push_back({tables_of(tok()).vocab.at(key), std::uint32_t(k), std::uint32_t(k + 1)});
  }
  auto lookup = [](std::uint64_t k, std::uint64_t* v) { return tables_of(tok()).merges.find(k, v); };
  for (auto _ : state) {
    auto seq = base;
    encode_stages::bpe_literal(&seq, lookup);
    benchmark::DoNotOptimize(seq.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

int serve() {
  std::map<std::string, std::string> texts;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string name, ids_out;
    in >> name >> ids_out;
    auto it = texts.find(name);
    if (it == texts.end()) {
      const std::size_t colon = name.find(':');
      const std::string kind = colon == std::string::npos ? "" : name.substr(0, colon);
      const std::size_t size = kind.empty() ? 0 : std::stoul(name.substr(colon + 1));
      it = texts
               .emplace(name, kind == "gen"       ? generated_prose(size)
                              : kind == "letters" ? random_letters(size)
                              : kind == "marks"   ? marks(size)
                                                  : read_file(name))
               .first;
    }
    const Tokenizer& t = tok();
    const long f0 = minor_faults();
    const double c0 = cpu_ms();
    const auto w0 = std::chrono::steady_clock::now();
    const std::vector<TokenSpan> spans = t.encode_with_offsets(it->second);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    const double cpu = cpu_ms() - c0;
    const long faults = minor_faults() - f0;
    if (!ids_out.empty()) {
      std::ofstream out(ids_out, std::ios::binary);
      for (const TokenSpan& s : spans) out << s.id << '\n';
    }
    std::cout << wall << ' ' << cpu << ' ' << spans.size() << ' ' << faults << std::endl;
  }
  return 0;
}

}  // namespace

BENCHMARK_CAPTURE(BM_Corpus, prose, "prose")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Corpus, code, "code")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Corpus, cjk_ui, "cjk-ui")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Corpus, cjk, "cjk")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Corpus, whitespace, "whitespace")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Corpus, mixed, "mixed")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedProse)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLongPretoken)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongMarkRun)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralMergeLetters)->Arg(2 << 10)->Arg(20 << 10)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    tok();  // loaded before the first call, as at start-up
    reserve_encode_buffers();
    return serve();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
