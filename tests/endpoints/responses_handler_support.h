#pragma once
// Runs handle_responses in process: the byte-level test tokenizer, a fixed
// clock, seeded ids and a scripted generation runner that drives the
// handler's callbacks with text pieces, ticks and a client close.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "endpoints/api_objects.h"
#include "endpoints/generation_hook.h"
#include "endpoints/overrides.h"
#include "endpoints/responses.h"
#include "engine/generation.h"
#include "engine/settings.h"
#include "engine/token_cache.h"
#include "http/error.h"
#include "prompt/tokenizer.h"
#include "support/recording_stream.h"
#include "chat_test_util.h"
#include "support/synthetic_tokenizer.h"

namespace resp_test {

using nlohmann::ordered_json;

inline constexpr int64_t kCreated = 1767225600;

struct Step {
  enum Kind { text, tick, close } kind = text;
  std::string piece;
};
inline Step piece(std::string s) { return Step{Step::text, std::move(s)}; }
inline Step tick() { return Step{Step::tick, ""}; }
inline Step close() { return Step{Step::close, ""}; }

struct Script {
  Script(std::vector<Step> s = {}, std::string f = "stop") : steps(std::move(s)), finish(std::move(f)) {}
  std::vector<Step> steps;
  std::string finish = "stop";
  int64_t prompt_tokens = 11;
  int64_t completion_tokens = 5;
  std::optional<http::Error> error;  // raised after the steps
};

struct Result {
  int32_t status = 0;  // the response's, or the raised error's
  std::string error;   // the raised message
  http::Response res;
  RecordingStream stream;
  bool ran = false;              // the runner was called
  size_t events_before_run = 0;  // stream events sent before the runner was called
  GenSpec spec;                  // as the runner saw it
  std::string req_id;

  std::vector<ordered_json> events() const {
    std::vector<ordered_json> out;
    for (const std::string& e : stream.events) out.push_back(ordered_json::parse(e));
    return out;
  }
  ordered_json body() const { return ordered_json::parse(res.body); }
  // The prompt the engine would get, as text.
  std::string prompt() const { return tokenizer.decode(spec.prompt, false); }
};

class ResponsesHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tokenizer_swap_.install());
    {
      std::lock_guard<std::mutex> lk(token_cache.mutex);
      token_cache.entries.clear();
      token_cache.total_tokens = 0;
      token_cache.path.clear();
    }
    {
      std::lock_guard<std::mutex> lk(server_overrides_mutex);
      saved_overrides_ = server_overrides;
      server_overrides = ordered_json::object();
    }
    reseed_object_ids_for_test(42);
    set_created_clock_for_test([] { return kCreated; });
  }

  void TearDown() override {
    set_generation_runner_for_test(nullptr);
    set_created_clock_for_test(nullptr);
    tokenizer_swap_.restore();
    std::lock_guard<std::mutex> lk(server_overrides_mutex);
    server_overrides = saved_overrides_;
  }

  // Runs one request. `with_stream` false gives the handler no stream.
  Result call(const std::string& body, const Script& script = {}, bool with_stream = true, size_t fail_from = 0) {
    Result r;
    r.stream.fail_from = fail_from;
    set_generation_runner_for_test([&r, &script](GenSpec& spec, const GenTextFn& on_text, const std::string& id,
                                                 const GenAliveFn& alive) {
      r.ran = true;
      r.events_before_run = r.stream.events.size();
      r.spec = spec;
      r.req_id = id;
      GenOutcome out;
      out.finish_reason = script.finish;
      out.prompt_tokens = script.prompt_tokens;
      out.completion_tokens = script.completion_tokens;
      for (const Step& step : script.steps) {
        if (step.kind == Step::close) {
          r.stream.closed = true;
          continue;
        }
        bool ok = step.kind == Step::tick ? alive() : (on_text ? on_text(step.piece) : true);
        if (!ok) {
          out.client_gone = true;
          return out;
        }
        if (step.kind == Step::text) out.text += step.piece;
      }
      if (script.error) throw *script.error;
      return out;
    });
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/v1/responses";
    req.body = body;
    try {
      handle_responses(req, &r.res, with_stream ? &r.stream : nullptr);
      r.status = r.res.status;
    } catch (const http::Error& e) {
      r.status = e.status;
      r.error = e.message;
    }
    set_generation_runner_for_test(nullptr);
    return r;
  }

 private:
  SyntheticTokenizerSwap tokenizer_swap_;
  ordered_json saved_overrides_;
};

// Compares `actual` with tests/fixtures/responses/<name>; with
// TAVRIN_UPDATE_GOLDENS=1 in the environment the file is rewritten instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  chat_test::expect_golden("responses/" + name, actual);
}

}  // namespace resp_test
