#pragma once
// Handler tests of the chat and text completion routes: the test tokenizer as
// the process one, fixed ids and clock, a scripted generation runner, and
// byte-exact golden files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "endpoints/api_objects.h"
#include "endpoints/generation_hook.h"
#include "endpoints/overrides.h"
#include "engine/generation.h"
#include "engine/token_cache.h"
#include "http/error.h"
#include "platform/env.h"
#include "prompt/tokenizer.h"
#include "support/recording_stream.h"
#include "support/synthetic_tokenizer.h"

namespace chat_test {

using nlohmann::ordered_json;

inline constexpr int64_t kCreated = 1767225600;

// One move of a scripted generation.
struct Step {
  enum Kind { piece, tick, close, fail } kind = piece;
  std::string text;  // piece text, or the failure message
  int32_t status = 0;
};
inline Step piece(std::string t) { return {Step::piece, std::move(t), 0}; }
inline Step tick() { return {Step::tick, "", 0}; }
inline Step close() { return {Step::close, "", 0}; }  // the client hangs up
inline Step fail(int32_t status, std::string message) { return {Step::fail, std::move(message), status}; }

struct Script {
  std::vector<Step> steps;
  std::string finish = "stop";
  int64_t prompt_tokens = 0;  // 0: the reply counts the prompt ids
  int64_t completion_tokens = 3;
  int32_t cached_tokens = 0;
  std::vector<float> logprobs;
};

// What the runner saw of one call.
struct Seen {
  int calls = 0;
  GenSpec spec;
  std::string req_id;
  bool had_text_fn = false;
};

// A handler's answer as the connection loop would write it (error bodies included).
struct Answer {
  int32_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool streaming = false;
  std::string error;  // the error body when the handler raised one
};

class EndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tokenizer_swap_.install());
    saved_model_ = model_name;
    model_name = "corvel-chat";
    {
      std::lock_guard<std::mutex> lk(token_cache.mutex);
      token_cache.entries.clear();
      token_cache.total_tokens = 0;
      token_cache.budget = 0;
      token_cache.path.clear();
    }
    {
      std::lock_guard<std::mutex> lk(server_overrides_mutex);
      server_overrides = ordered_json::object();
    }
    reseed_object_ids_for_test(42);
    set_created_clock_for_test([] { return kCreated; });
    set_generation_runner_for_test([this](GenSpec& spec, const GenTextFn& on_text, const std::string& id,
                                          const GenAliveFn& alive) { return run(spec, on_text, id, alive); });
  }

  void TearDown() override {
    set_generation_runner_for_test(nullptr);
    set_created_clock_for_test(nullptr);
    tokenizer_swap_.restore();
    model_name = saved_model_;
    std::lock_guard<std::mutex> lk(server_overrides_mutex);
    server_overrides = ordered_json::object();
  }

  GenOutcome run(GenSpec& spec, const GenTextFn& on_text, const std::string& id, const GenAliveFn& alive) {
    ++seen.calls;
    seen.spec = spec;
    seen.req_id = id;
    seen.had_text_fn = static_cast<bool>(on_text);
    GenOutcome out;
    for (const Step& s : script.steps) {
      if (s.kind == Step::fail) throw http::Error(s.status, s.text, "server_error", "server_error");
      if (s.kind == Step::close) {
        stream.closed = true;
        continue;
      }
      bool ok = s.kind == Step::tick ? (!alive || alive()) : (!on_text || on_text(s.text));
      if (s.kind == Step::piece) out.text += s.text;
      if (!ok) {
        out.client_gone = true;
        break;
      }
    }
    out.finish_reason = script.finish;
    out.prompt_tokens = script.prompt_tokens;
    out.completion_tokens = script.completion_tokens;
    out.cached_tokens = script.cached_tokens;
    out.logprobs = script.logprobs;
    return out;
  }

  // Runs `handler` on `body` with `stream` (the member) or no stream.
  Answer call(const http::Handler& handler, const std::string& body, bool with_stream = true) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    http::Response res;
    Answer a;
    try {
      handler(req, &res, with_stream ? &stream : nullptr);
      a.status = res.status;
      a.body = res.body;
    } catch (const http::Error& e) {
      a.status = e.status;
      a.error = http::error_body(e.message, e.type, e.code);
      a.body = a.error;
    }
    a.headers = res.headers;
    a.streaming = res.streaming;
    return a;
  }

  Script script;
  Seen seen;
  RecordingStream stream;

 private:
  SyntheticTokenizerSwap tokenizer_swap_;
  std::string saved_model_;
};

// Compares `actual` with tests/fixtures/<name> byte for byte;
// TAVRIN_UPDATE_GOLDENS=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(TAVRIN_FIXTURES_DIR) + "/" + name;
  if (platform::env_value("TAVRIN_UPDATE_GOLDENS") == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(actual, ss.str()) << "golden " << name;
}

}  // namespace chat_test
