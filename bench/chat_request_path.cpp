// The chat request path up to the image decode, on bodies holding one base64
// image data URL: parse_json_body, apply_overrides, messages moved out of the
// body, validate_messages. Records the time per body size and the peak heap
// the path adds, per body byte (the binary counts heap bytes with its own
// operator new).
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "endpoints/overrides.h"
#include "endpoints/responses_input.h"
#include "heap_counter.h"
#include "http/error.h"
#include "http/json_body.h"
#include "http/types.h"
#include "image_body.h"
#include "prompt/messages.h"

using nlohmann::ordered_json;

namespace {

// Parses `body` as a request to `kind`, takes its messages with `take`, checks
// them; records the time and the worst peak extra heap per body byte.
template <typename Take>
void run_request_path(benchmark::State& state, std::string body, EndpointKind kind, Take take) {
  http::Request req;
  req.method = "POST";
  req.body = std::move(body);
  double worst = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    {
      http::Response res;
      try {
        ordered_json parsed = http::parse_json_body(req);
        apply_overrides(parsed, kind, &res);
        ordered_json messages = take(parsed);
        std::string err;
        if (!validate_messages(&messages, &err)) state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(messages);
      } catch (const http::Error& e) {
        state.SkipWithError(e.message.c_str());
      }
    }
    double extra = static_cast<double>(g_peak.load() - before) / static_cast<double>(req.body.size());
    if (extra > worst) worst = extra;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.body.size()));
  state.counters["peak_extra_per_body_byte"] = worst;
}

void BM_chat_path_image(benchmark::State& state) {
  run_request_path(state, chat_with_image(static_cast<std::size_t>(state.range(0)) << 20), EndpointKind::chat,
                   [](ordered_json& body) { return ordered_json(std::move(body["messages"])); });
}
BENCHMARK(BM_chat_path_image)->Arg(2)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

// The same image as a /v1/responses body: instructions and one user item; the
// input is converted into messages (moved out of the body) before the check.
std::string responses_with_image(std::size_t bytes) {
  std::string chat = chat_with_image(bytes);
  const std::string from = R"(data:image/png;base64,)";
  std::size_t start = chat.find(from) + from.size();
  std::size_t end = chat.find('"', start);
  std::string body =
      R"({"model":"m","stream":true,"instructions":"You are helpful.","input":[{"role":"user","content":[)"
      R"({"type":"input_text","text":"What is in this picture?"},{"type":"input_image","image_url":"data:image/png;base64,)";
  body.append(chat, start, end - start);
  return body + R"("}]}],"temperature":0.7,"max_output_tokens":512})";
}

void BM_responses_path_image(benchmark::State& state) {
  run_request_path(state, responses_with_image(static_cast<std::size_t>(state.range(0)) << 20), EndpointKind::responses,
                   [](ordered_json& body) { return convert_responses_request(body); });
}
BENCHMARK(BM_responses_path_image)->Arg(2)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

// The steps after the parse alone (the parsed body is copied outside the timing).
void BM_chat_path_after_parse(benchmark::State& state) {
  http::Request req;
  req.method = "POST";
  req.body = chat_with_image(static_cast<std::size_t>(state.range(0)) << 20);
  const ordered_json parsed = http::parse_json_body(req);
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ordered_json body = parsed;
    std::size_t before = g_live.load();
    g_peak.store(before);
    state.ResumeTiming();
    http::Response res;
    apply_overrides(body, EndpointKind::chat, &res);
    ordered_json messages = std::move(body["messages"]);
    std::string err;
    if (!validate_messages(&messages, &err)) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(messages);
    double extra = static_cast<double>(g_peak.load() - before) / static_cast<double>(req.body.size());
    if (extra > worst) worst = extra;
    state.PauseTiming();
    body = nullptr;
    messages = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.body.size()));
  state.counters["peak_extra_per_body_byte"] = worst;
}
BENCHMARK(BM_chat_path_after_parse)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
