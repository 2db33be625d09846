#pragma once
// Statistics records for tests, benchmarks and the seeder: a numbered series
// whose fields derive from the index, and stores written by reqstat::Store.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/reqstat.h"
#include "platform/env.h"

namespace reqstat_test {

// Saves the store's environment settings and restores them when it ends.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"TAVRIN_REQSTAT", "TAVRIN_REQSTAT_DIR", "TAVRIN_REQSTAT_MAX_MB"})
      saved_.push_back({n, platform::env_get(n)});
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) platform::env_set(n, *v);
      else platform::env_unset(n);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& n, const std::string& v) { platform::env_set(n, v); }
  void unset(const std::string& n) { platform::env_unset(n); }
  // The store on, in `dir`, with the size limit `max_mb` (nullptr: the default).
  void store_in(const std::string& dir, const char* max_mb = nullptr) {
    unset("TAVRIN_REQSTAT");
    set("TAVRIN_REQSTAT_DIR", dir);
    if (max_mb) set("TAVRIN_REQSTAT_MAX_MB", max_mb);
    else unset("TAVRIN_REQSTAT_MAX_MB");
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Entry i of a test series: every field derived from i so readers can check it.
inline reqstat::QEntry entry(uint64_t i, uint64_t ts_base = 1'700'000'000'000ull) {
  reqstat::QEntry e;
  e.ts_ms = ts_base + i;
  e.req_seq = i;
  e.prompt_tokens = static_cast<uint32_t>(i * 3);
  e.output_tokens = static_cast<uint32_t>(i + 7);
  e.ttft_us = static_cast<uint32_t>(i * 11);
  e.flags = 1 + static_cast<uint32_t>(i % 3) + ((i % 5) << 4) + ((i % 2) << 8);
  return e;
}
inline bool entry_matches(const reqstat::QEntry& e, uint64_t ts_base = 1'700'000'000'000ull) {
  const auto want = entry(e.req_seq, ts_base);
  return e.ts_ms == want.ts_ms && e.prompt_tokens == want.prompt_tokens && e.output_tokens == want.output_tokens &&
         e.ttft_us == want.ttft_us && e.flags == want.flags;
}

inline std::vector<reqstat::QEntry> series(uint64_t from, uint64_t to) {
  std::vector<reqstat::QEntry> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(entry(i));
  return v;
}

// Appends records to the store in `dir` with the program's own writer;
// `max_mb` (as TAVRIN_REQSTAT_MAX_MB reads it, "" for the default) caps each
// file so that a long series rotates into several. Quiet.
class StoreWriter {
 public:
  explicit StoreWriter(const std::string& dir, const std::string& max_mb = "") {
    env_.unset("TAVRIN_REQSTAT");
    env_.set("TAVRIN_REQSTAT_DIR", dir);
    if (max_mb.empty()) env_.unset("TAVRIN_REQSTAT_MAX_MB");
    else env_.set("TAVRIN_REQSTAT_MAX_MB", max_mb);
    store_.log = [](const std::string&) {};
  }
  void append(const reqstat::QEntry& e) { store_.append(e); }
  // False once the store could not be opened or a write failed.
  bool ok() const { return store_.is_open(); }

 private:
  EnvGuard env_;  // set until the writer ends: the store reads it on its first append
  reqstat::Store store_;
};

inline bool write_store(const std::string& dir, const std::vector<reqstat::QEntry>& records,
                        const std::string& max_mb = "") {
  StoreWriter w(dir, max_mb);
  for (const auto& e : records) w.append(e);
  return w.ok();
}

}  // namespace reqstat_test
