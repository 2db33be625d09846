#pragma once
// Process state for generation runs against the stand-in engine: a pool of
// clients with short allowances, the byte-level test tokenizer as the
// process-wide one, the token cache without a file, and a statistics
// directory of its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/generation.h"
#include "engine/reqstat.h"
#include "engine/settings.h"
#include "engine/token_cache.h"
#include "fake_engine/fake_engine.h"
#include "http/error.h"
#include "platform/env.h"
#include "support/scratch_dir.h"
#include "support/synthetic_tokenizer.h"
#include "tokenizer/tokenizer.h"

namespace gen_test {

using fake::FakeEngine;
using fake::json;

// "gen_runs": the files the generation tests write, made empty when the
// program's first test starts, removed when the program ends.
inline const std::string& gen_runs() {
  static const ScratchDir dir("gen_runs");
  return dir.path();
}
inline const char* kStatsDir = "gen_runs/reqstat";

// Ids of the test tokenizer: one id per byte.
inline std::vector<int32_t> ids_of(const std::string& s) {
  std::vector<int32_t> v;
  for (unsigned char c : s) v.push_back(c);
  return v;
}

struct Allowances {
  double first_reply_s = 5.0;
  double next_reply_s = 5.0;
  double alive_poll_s = 0.05;
  double cancel_grace_s = 2.0;
};

class GenFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tokenizer_swap_.install());
    gen_runs();  // numbers restart at 1 in every process: an empty store
    std::filesystem::create_directories(kStatsDir);
    saved_dir_ = platform::env_get("TAVRIN_REQSTAT_DIR");
    saved_flag_ = platform::env_get("TAVRIN_REQSTAT");
    platform::env_set("TAVRIN_REQSTAT_DIR", kStatsDir);
    platform::env_unset("TAVRIN_REQSTAT");
    {
      MutexLock lk(token_cache.mutex);
      token_cache.entries.clear();
      token_cache.total_tokens = 0;
      token_cache.budget = 4194304;
      token_cache.path.clear();
    }
    saved_wait_ = slot_wait_s;
    slot_wait_s = 0.05;
    context_len = 4096;
    ckpt_token_ids.clear();
  }
  void TearDown() override {
    slot_wait_s = saved_wait_;
    if (saved_dir_) platform::env_set("TAVRIN_REQSTAT_DIR", *saved_dir_);
    else platform::env_unset("TAVRIN_REQSTAT_DIR");
    if (saved_flag_) platform::env_set("TAVRIN_REQSTAT", *saved_flag_);
    tokenizer_swap_.restore();
    engine_addr = "127.0.0.1:8730";
    slot_limit = 1;
    context_len = 262144;
  }

  // A pool of `slots` fresh clients aimed at `addr`.
  void make_pool(int32_t slots, const std::string& addr, Allowances a = {}) {
    ASSERT_EQ(slots_active, 0);
    ASSERT_EQ(slots_queued, 0);
    engine_addr = addr;
    slot_limit = slots;
    free_engine_clients.clear();
    engine_clients.clear();
    for (int32_t i = 0; i < slots; ++i) {
      auto c = std::make_unique<EngineClient>();
      c->first_reply_timeout_s = a.first_reply_s;
      c->next_reply_timeout_s = a.next_reply_s;
      c->alive_poll_s = a.alive_poll_s;
      c->cancel_grace_s = a.cancel_grace_s;
      free_engine_clients.push_back(c.get());
      engine_clients.push_back(std::move(c));
    }
  }

  static GenSpec spec_of(std::vector<int32_t> prompt, int32_t max_tokens = 0) {
    GenSpec s;
    s.prompt = std::move(prompt);
    s.max_tokens = max_tokens;
    return s;
  }

  // The statistics record of request `id`, when there is exactly one.
  static std::vector<reqstat::QEntry> records_of(uint64_t id) {
    std::vector<reqstat::QEntry> all, mine;
    reqstat::tail(1000000, &all);
    for (const auto& e : all)
      if (e.req_seq == id) mine.push_back(e);
    return mine;
  }

  static size_t cache_size() {
    MutexLock lk(token_cache.mutex);
    return token_cache.entries.size();
  }

 private:
  SyntheticTokenizerSwap tokenizer_swap_;
  double saved_wait_ = 1.0;
  std::optional<std::string> saved_dir_, saved_flag_;
};

}  // namespace gen_test
