// parse_json_body on flat objects, refusals of oversized documents, large
// chat bodies (with the peak heap the parse adds) and a prose chat body, and
// parse_sampling_params with a full logit_bias.
#include "endpoints/request_params.h"

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/generation.h"
#include "heap_counter.h"
#include "http/error.h"
#include "http/json_body.h"
#include "http/types.h"
#include "image_body.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_internal.h"

using nlohmann::ordered_json;

namespace {

http::Request request_of(std::string body) {
  http::Request req;
  req.method = "POST";
  req.body = std::move(body);
  return req;
}

std::string flat_object(std::size_t members) {
  std::string s = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i) s += ',';
    s += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

void parse_once(const http::Request& req, benchmark::State& state) {
  try {
    benchmark::DoNotOptimize(http::parse_json_body(req));
  } catch (const http::Error& e) {
    state.SkipWithError(e.message.c_str());
  }
}

void BM_parse_flat(benchmark::State& state) {
  http::Request req = request_of(flat_object(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) parse_once(req, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.body.size()));
}
BENCHMARK(BM_parse_flat)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void refuse(benchmark::State& state, const http::Request& req) {
  for (auto _ : state) {
    try {
      http::parse_json_body(req);
      state.SkipWithError("accepted");
    } catch (const http::Error&) {
    }
  }
}

void BM_refuse_flat_200000(benchmark::State& state) { refuse(state, request_of(flat_object(200000))); }
BENCHMARK(BM_refuse_flat_200000)->Unit(benchmark::kMillisecond);

void BM_refuse_nesting_100000(benchmark::State& state) {
  refuse(state, request_of("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
}
BENCHMARK(BM_refuse_nesting_100000)->Unit(benchmark::kMillisecond);

void BM_parse_chat_image(benchmark::State& state) {
  http::Request req = request_of(chat_with_image(static_cast<std::size_t>(state.range(0)) << 20));
  double worst = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    parse_once(req, state);
    double extra = static_cast<double>(g_peak.load() - before) / static_cast<double>(req.body.size());
    if (extra > worst) worst = extra;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.body.size()));
  state.counters["peak_extra_per_body_byte"] = worst;
}
BENCHMARK(BM_parse_chat_image)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond);

// A chat body of about 365 KB like the request-path benchmark's first chat:
// one user message of 356 KB of prose, escaped as Python's json.dumps writes
// it (line breaks, quotes, accents as \u escapes).
std::string chat_with_prose() {
  const std::string line =
      R"(The \"quick\" brown fox \u2014 caf\u00e9 cr\u00e8me \u2014 jumps over the lazy dog; \tit said: \"r\u00e9sum\u00e9s are due\" and left.\n)";
  std::string body = R"({"model":"local","max_tokens":1,"messages":[{"role":"user","content":")";
  while (body.size() < (356u << 10)) body += line;
  return body + R"("}]})";
}

void BM_parse_chat_prose(benchmark::State& state) {
  http::Request req = request_of(chat_with_prose());
  for (auto _ : state) parse_once(req, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.body.size()));
}
BENCHMARK(BM_parse_chat_prose)->Unit(benchmark::kMillisecond);
// Once: run alone (--benchmark_filter=BM_parse_chat_prose_once) it is the first
// parse of a fresh process, its pages not yet touched.
BENCHMARK(BM_parse_chat_prose)->Name("BM_parse_chat_prose_once")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_sampling_logit_bias_20480(benchmark::State& state) {
  tables_of(tokenizer).id_to_token.assign(248320, "x");
  ordered_json body = {{"temperature", 0.7}, {"seed", 1}};
  ordered_json bias = ordered_json::object();
  for (int i = 0; i < 20480; ++i) bias[std::to_string(i * 12)] = (i % 200) - 100;
  body["logit_bias"] = bias;
  for (auto _ : state) {
    GenSpec spec;
    parse_sampling_params(body, &spec);
    benchmark::DoNotOptimize(spec.sampling.logit_bias.data());
  }
}
BENCHMARK(BM_sampling_logit_bias_20480)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
