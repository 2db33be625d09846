// json_dumps, py_float_repr and parse_json_limited against the JSON library
// and a bare std::to_chars on the same values.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "text/json_reader.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

ordered_json chat_chunk() {
  return ordered_json::parse(R"({"id":"chatcmpl-7f3a9c1e2b4d","object":"chat.completion.chunk","created":1765700000,
    "model":"tavrin","system_fingerprint":null,"choices":[{"index":0,"delta":{"content":" the quick brown fox"},
    "logprobs":null,"finish_reason":null}]})");
}

ordered_json body_10k() {
  ordered_json msgs = ordered_json::array();
  std::mt19937_64 rng(7);
  // Each pass dumps the whole array again, so building is quadratic, but it runs once, before
  // timing. It stops at the first size of 10000 bytes or more. The fixed seed keeps the body the
  // same between runs, and the content holds escapes and multibyte UTF-8.
  while (ordered_json({{"m", msgs}}).dump().size() < 10000) {
    msgs.push_back({{"role", "assistant"},
                    {"content", "Line with \"quotes\", a tab\t and unicode \xc3\xa9\xe4\xb8\xad."},
                    {"score", std::uniform_real_distribution<double>(0, 1)(rng)},
                    {"tokens", rng() % 100000},
                    {"flags", {true, false, nullptr}}});
  }
  return {{"object", "list"}, {"data", msgs}};
}

void BM_json_dumps_chunk_spaced(benchmark::State& state) {
  ordered_json v = chat_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(json_dumps(v, true));
}
void BM_library_dump_chunk(benchmark::State& state) {
  ordered_json v = chat_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}
void BM_json_dumps_10k_compact(benchmark::State& state) {
  ordered_json v = body_10k();
  for (auto _ : state) benchmark::DoNotOptimize(json_dumps(v, false));
}
void BM_library_dump_10k(benchmark::State& state) {
  ordered_json v = body_10k();
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}

std::vector<double> random_doubles() {
  std::mt19937_64 rng(11);
  std::vector<double> xs;
  while (xs.size() < 4096) {
    // Random bit patterns are read as doubles, with NaN and infinities dropped. This spreads the
    // values over the whole exponent range, subnormals included.
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) xs.push_back(x);
  }
  return xs;
}

void BM_py_float_repr(benchmark::State& state) {
  auto xs = random_doubles();
  std::size_t i = 0;
  // Masking with 4095 cycles through the 4096 values; this works only because 4096 is a power of
  // two.
  for (auto _ : state) benchmark::DoNotOptimize(py_float_repr(xs[i++ & 4095]));
}
void BM_to_chars_shortest(benchmark::State& state) {
  auto xs = random_doubles();
  std::size_t i = 0;
  char buf[40];
  for (auto _ : state) {
    auto r = std::to_chars(buf, buf + sizeof buf, xs[i++ & 4095]);
    // Building a std::string makes the baseline pay for an allocation too, not just the digit
    // conversion.
    benchmark::DoNotOptimize(std::string(buf, r.ptr));
  }
}

std::string image_body() {
  std::mt19937 rng(3);
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data(20 * 1000 * 1000, 'A');
  // The expression rng() & 63 picks one of the 64 alphabet characters, giving 20,000,000 random
  // characters.
  for (auto& c : data) c = b64[rng() & 63];
  return R"({"model":"m","stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
         data + R"("}}]}],"max_tokens":512})";
}

std::string many_keys() {
  std::string s = "{";
  // The keys run from key0 to key99999, with a comma before every pair except the first.
  for (int i = 0; i < 100000; ++i) s += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

std::string deep_arrays() {
  // Each element is 511 arrays deep around a 1, or 512 inside the outer array, and 1023 bytes
  // long.
  std::string one(511, '[');
  one += "1";
  one.append(511, ']');
  std::string s = "[";
  while (s.size() < 10 * 1000 * 1000) s += (s.size() > 1 ? "," : "") + one;
  return s + "]";
}

// About 1 MB of mixed-script text as a client that escapes everything past
// ASCII sends it: `\uXXXX` per character, a surrogate pair per emoji.
std::string escaped_prompt_body() {
  std::mt19937 rng(5);
  static const std::uint32_t kRanges[][2] = {
      {'a', 'z'}, {0xE0, 0xFF}, {0x430, 0x44F}, {0x4E00, 0x9FFF}, {0x1F300, 0x1F64F}};
  std::string body = R"({"model":"local","prompt":")";
  // This counts the bytes the decoded text takes in UTF-8, not its escaped length. The loop stops
  // near 1 MB of text while the body itself is larger.
  std::size_t utf8 = 0;
  char hex[16];
  while (utf8 < 1000 * 1000) {
    const auto& r = kRanges[rng() % 5];
    // Each run holds 1 to 6 characters from one range and is followed by a space, or by an escaped
    // newline one time in eight; that escape counts as 1 decoded byte.
    for (unsigned n = 1 + rng() % 6; n > 0; --n) {
      const std::uint32_t cp = r[0] + rng() % (r[1] - r[0] + 1);
      if (cp < 0x80) {
        body += static_cast<char>(cp);
        utf8 += 1;
      } else if (cp < 0x10000) {
        std::snprintf(hex, sizeof hex, "\\u%04x", cp);
        body += hex;
        utf8 += cp < 0x800 ? 2 : 3;
      } else {
        const std::uint32_t v = cp - 0x10000;
        std::snprintf(hex, sizeof hex, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        body += hex;
        utf8 += 4;
      }
    }
    body += rng() % 8 ? " " : "\\n";
    utf8 += 1;
  }
  return body + R"(","max_tokens":1})";
}

template <std::string (*Make)()>
void BM_parse_json_limited(benchmark::State& state) {
  const std::string text = Make();
  {
    ordered_json warm;  // grow the heap once, outside the timing
    parse_json_limited(text, &warm);
  }
  for (auto _ : state) {
    ordered_json v;
    // If the parser refuses the input, the benchmark is reported as an error instead of timing a
    // parse that failed early.
    if (!parse_json_limited(text, &v)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
template <std::string (*Make)()>
void BM_library_parse(benchmark::State& state) {
  const std::string text = Make();
  { auto warm = nlohmann::json::parse(text); }
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_json_dumps_chunk_spaced);
BENCHMARK(BM_library_dump_chunk);
BENCHMARK(BM_json_dumps_10k_compact);
BENCHMARK(BM_library_dump_10k);
BENCHMARK(BM_py_float_repr);
BENCHMARK(BM_to_chars_shortest);
// Name replaces the template spelling with the input's kind and size.
BENCHMARK(BM_parse_json_limited<image_body>)->Name("BM_parse_json_limited/image_20MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_parse<image_body>)->Name("BM_library_parse/image_20MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_json_limited<many_keys>)->Name("BM_parse_json_limited/keys_100k")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_parse<many_keys>)->Name("BM_library_parse/keys_100k")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_json_limited<escaped_prompt_body>)
    ->Name("BM_parse_json_limited/escaped_prompt_1MB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_parse<escaped_prompt_body>)
    ->Name("BM_library_parse/escaped_prompt_1MB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_json_limited<deep_arrays>)->Name("BM_parse_json_limited/nested_10MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_library_parse<deep_arrays>)->Name("BM_library_parse/nested_10MB")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
