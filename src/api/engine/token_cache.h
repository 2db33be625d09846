// Token cache: the token ids of recent generations (prompt ids followed by the
// generated ids) with their decoded text, so that a follow-up prompt is sent
// with the ids the engine saw before. One process-wide instance, kept in a
// binary file across restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "engine/engine_client.h"
#include "image/image_input.h"
#include "tokenizer/tokenizer.h"

struct TokenCache {
  struct ImageRun {
    uint32_t first = 0;  // index of the run's first pad id
    uint32_t count = 0;  // number of pad ids in the run
  };

  // Immutable once made, except `stamp` (guarded by the cache's mutex).
  struct Entry {
    std::vector<int32_t> ids;
    // The ids decoded one by one; a pad run contributes its first id's text only.
    std::string text;
    // ids.size() + 1 values: the length of `text` before each id, then its length.
    std::vector<uint32_t> offsets;
    std::vector<ImageRun> image_runs;
    int32_t vision_start_id = -1;
    uint64_t stamp = 0;
    // ids.size() + 1 values: value k is the largest j in [1, k] whose id j - 1
    // is an added token other than a pad or vision start; 0 when there is none.
    std::vector<uint32_t> backoff;
  };

  static constexpr size_t kMaxEntries = 64;
  static constexpr uint64_t kMaxFileEntries = 256;

  // Held while the file is written; taken with try_lock, before `mutex`.
  Mutex save_mutex ACQUIRED_AFTER(engine_connect_mutex) ACQUIRED_BEFORE(mutex);
  Mutex mutex;                                                    // entries, total_tokens, clock, every entry's stamp
  std::vector<std::shared_ptr<Entry>> entries GUARDED_BY(mutex);  // oldest first
  uint64_t total_tokens GUARDED_BY(mutex) = 0;
  uint64_t budget = 4194304;  // 0 switches the cache off
  uint64_t clock GUARDED_BY(mutex) = 0;
  std::string path = "data/tcache.bin";  // empty: no file
  int32_t save_interval_s = 10;          // 0 or less: no throttle
  std::atomic<int64_t> last_save_ns{0};

  // Builds an entry from `ids` (taken over). Reads `tok` only.
  static std::shared_ptr<Entry> make_entry(std::vector<int32_t> ids, const Tokenizer& tok = tokenizer);

  // Adds `e` as the newest entry and evicts to the limits.
  void insert(std::shared_ptr<Entry> e) REQUIRES(mutex);

  // Reuses the longest safe cached prefix of `prompt` and encodes the rest.
  // `images` is the request's image list (null for text completions). On
  // failure (image expansion) returns false with `err` set and the outputs untouched.
  bool encode(std::string_view prompt, const std::vector<ImageInput>* images, std::vector<int32_t>* ids,
              std::vector<uint64_t>* offsets, std::string* err, const Tokenizer& tok = tokenizer) EXCLUDES(mutex);

  // Writes the file, at most once per save_interval_s (after an insertion).
  void save(const Tokenizer& tok = tokenizer) EXCLUDES(save_mutex, mutex);

  // Reads the file and inserts its entries (at start-up, after the tokenizer load).
  void load(const Tokenizer& tok = tokenizer) EXCLUDES(mutex);
};

// The process-wide cache; never destroyed (detached threads use it).
extern TokenCache& token_cache;

// Sets budget, path and save interval of `cache` from TAVRIN_API_TOKCACHE,
// TAVRIN_API_TOKCACHE_FILE and TAVRIN_API_TOKCACHE_SAVE_S where present.
void token_cache_settings_from_env(TokenCache& cache = token_cache);

// `token_cache.encode` with the process-wide tokenizer.
bool encode_prompt(std::string_view prompt, const std::vector<ImageInput>* images, std::vector<int32_t>* ids,
                   std::vector<uint64_t>* offsets, std::string* err);
