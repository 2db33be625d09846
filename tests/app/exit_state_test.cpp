// Process-wide values stay usable while the process exits: a detached
// connection thread still reading them while static destructors run must not
// touch freed memory (the sanitizer builds report it; see scripts/sanitize).
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "engine/generation.h"
#include "engine/settings.h"
#include "image/image_input.h"
#include "ops/service_conf.h"
#include "tokenizer/tokenizer.h"

namespace {

// Heap-held values, so that a destroyed one would free what the reader reads.
std::string long_text(char c) { return std::string(64, c); }

[[noreturn]] void exit_while_a_thread_reads() {
  model_name = long_text('m');
  admin_key = long_text('k');
  overrides_persist_path = long_text('o');
  tokenizer_dir = long_text('t');
  engine_addr = long_text('e');
  workspace_root = long_text('w');
  service_conf["ENGINE_HOST"] = long_text('h');
  Tokenizer loaded;
  if (loaded.load(std::string(TAVRIN_FIXTURES_DIR) + "/synthetic_tokenizer")) tokenizer = std::move(loaded);

  auto* started = new std::atomic<bool>(false);
  std::thread([started] {
    for (;;) {
      std::string seen = model_name + admin_key + overrides_persist_path + tokenizer_dir + engine_addr +
                         workspace_root + tokenizer.decode({0, 1, 2}, false);
      {
        MutexLock lk(service_conf_mutex);
        seen += conf_get(service_conf, "ENGINE_HOST", "");
      }
      { MutexLock lk(image_input_mutex); }
      seen += std::to_string(slot_counts().limit);
      if (seen.empty()) std::abort();
      started->store(true);
    }
  }).detach();
  while (!started->load()) std::this_thread::yield();
  std::exit(0);
}

}  // namespace

TEST(ProcessState, ValuesOutliveStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_a_thread_reads(), ::testing::ExitedWithCode(0), "");
}
