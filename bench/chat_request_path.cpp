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
#include "endpoints/request_params.h"
#include "endpoints/responses_input.h"
#include "http/error.h"
#include "http/types.h"
#include "prompt/messages.h"

#include "heap_counter.h"

using nlohmann::ordered_json;

namespace {

// A streaming chat body: a system turn, then a user turn with text and one
// base64 PNG data URL filling the body up to `bytes`.
std::string chat_with_image(std::size_t bytes) {
  std::string head =
      R"({"model":"m","stream":true,"messages":[{"role":"system","content":"You are helpful."},)"
      R"({"role":"user","content":[{"type":"text","text":"What is in this picture?"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)";
  std::string tail = R"("}}]}],"temperature":0.7,"max_tokens":512})";
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body = head;
  std::size_t fill = bytes - head.size() - tail.size();
  body.reserve(bytes);
  uint32_t x = 12345;
  for (std::size_t i = 0; i < fill; ++i) {
    x = x * 1664525u + 1013904223u;
    body += kB64[x >> 26];
  }
  return body + tail;
}

void BM_chat_path_image(benchmark::State& state) {
  http::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.body = chat_with_image(static_cast<std::size_t>(state.range(0)) << 20);
  double worst = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    {
      http::Response res;
      try {
        ordered_json body = parse_json_body(req);
        apply_overrides(body, EndpointKind::chat, &res);
        ordered_json messages = std::move(body["messages"]);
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
  http::Request req;
  req.method = "POST";
  req.path = "/v1/responses";
  req.body = responses_with_image(static_cast<std::size_t>(state.range(0)) << 20);
  double worst = 0;
  for (auto _ : state) {
    std::size_t before = g_live.load();
    g_peak.store(before);
    {
      http::Response res;
      try {
        ordered_json body = parse_json_body(req);
        apply_overrides(body, EndpointKind::responses, &res);
        ordered_json messages = convert_responses_request(body);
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
BENCHMARK(BM_responses_path_image)->Arg(2)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

// The steps after the parse alone (the parsed body is copied outside the timing).
void BM_chat_path_after_parse(benchmark::State& state) {
  http::Request req;
  req.method = "POST";
  req.body = chat_with_image(static_cast<std::size_t>(state.range(0)) << 20);
  const ordered_json parsed = parse_json_body(req);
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
