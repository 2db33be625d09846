#pragma once
// In-process runs of the generation handlers: the synthetic tokenizer as the
// process one, seeded ids, a fixed clock, empty overrides and token cache, and
// a scripted generation runner that drives the handler's callbacks with text
// pieces, ticks, a client close or a failure. Every process-wide value it
// touches is given back afterwards.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "endpoints/api_objects.h"
#include "endpoints/api_objects_internal.h"
#include "endpoints/generation_hook_internal.h"
#include "endpoints/overrides.h"
#include "engine/generation.h"
#include "engine/token_cache.h"
#include "http/error.h"
#include "platform/env.h"
#include "support/recording_stream.h"
#include "support/synthetic_tokenizer.h"

namespace handler_test {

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
  Script(std::vector<Step> s = {}, std::string f = "stop") : steps(std::move(s)), finish(std::move(f)) {}
  std::vector<Step> steps;
  std::string finish;
  std::optional<int64_t> prompt_tokens;  // unset: the fixture's default
  std::optional<int64_t> completion_tokens;
  int32_t cached_tokens = 0;
  std::vector<float> logprobs;
  std::optional<http::Error> error;  // raised after the steps
};

// What the runner saw of its calls (the last one's spec and id).
struct Seen {
  int calls = 0;
  GenSpec spec;
  std::string req_id;
  bool had_text_fn = false;
  std::size_t events_before_run = 0;  // stream events sent before the runner was called
};

class HandlerTest : public testing::Test {
 protected:
  // The token counts a script reports unless it sets its own.
  HandlerTest(int64_t prompt_tokens, int64_t completion_tokens)
      : default_prompt_tokens_(prompt_tokens), default_completion_tokens_(completion_tokens) {}

  void SetUp() override {
    ASSERT_TRUE(tokenizer_swap_.install());
    saved_model_ = model_name;
    model_name = kDefaultModelName;
    {
      MutexLock lk(token_cache.mutex);
      token_cache.entries.clear();
      token_cache.total_tokens = 0;
      token_cache.budget = 0;
      token_cache.path.clear();
    }
    {
      MutexLock lk(server_overrides_mutex);
      saved_overrides_ = server_overrides;
      server_overrides = nlohmann::ordered_json::object();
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
    MutexLock lk(server_overrides_mutex);
    server_overrides = saved_overrides_;
  }

  // Plays `script` through the callbacks; a close step marks `stream` closed.
  GenOutcome run(GenSpec& spec, const GenTextFn& on_text, const std::string& id, const GenAliveFn& alive) {
    ++seen.calls;
    seen.spec = spec;
    seen.req_id = id;
    seen.had_text_fn = static_cast<bool>(on_text);
    seen.events_before_run = stream.events.size();
    GenOutcome out;
    out.finish_reason = script.finish;
    out.prompt_tokens = script.prompt_tokens.value_or(default_prompt_tokens_);
    out.completion_tokens = script.completion_tokens.value_or(default_completion_tokens_);
    out.cached_tokens = script.cached_tokens;
    out.logprobs = script.logprobs;
    for (const Step& s : script.steps) {
      if (s.kind == Step::fail) throw http::Error(s.status, s.text, "server_error", "server_error");
      if (s.kind == Step::close) {
        stream.closed = true;
        continue;
      }
      bool ok = s.kind == Step::tick ? (!alive || alive()) : (!on_text || on_text(s.text));
      if (!ok) {
        out.client_gone = true;
        return out;
      }
      if (s.kind == Step::piece) out.text += s.text;
    }
    if (script.error) throw *script.error;
    return out;
  }

  Script script;
  Seen seen;
  RecordingStream stream;

 private:
  int64_t default_prompt_tokens_;
  int64_t default_completion_tokens_;
  SyntheticTokenizerSwap tokenizer_swap_;
  std::string saved_model_;
  nlohmann::ordered_json saved_overrides_;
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

}  // namespace handler_test
