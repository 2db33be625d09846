// Shared helpers of the token-cache tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/token_cache.h"
#include "support/real_tokenizer.h"
#include "support/scratch_dir.h"
#include "tokenizer/tokenizer.h"

namespace tcache_test {

// Heap-allocated once, on the first call, and never freed, so the returned reference stays valid
// for the whole run; a failed load records a non-fatal test failure and still returns the
// tokenizer.
inline const Tokenizer& fixture_tok() {
  static const Tokenizer& tok = []() -> const Tokenizer& {
    auto* t = new Tokenizer();
    std::string err;
    if (!t->load(std::string(TAVRIN_FIXTURES_DIR) + "/synthetic_tokenizer", &err)) ADD_FAILURE() << err;
    return *t;
  }();
  return tok;
}

// The real tokenizer fetched by setup; null when it is not there.
inline const Tokenizer* real_tok() { return test_support::real_tokenizer(); }

inline std::vector<int32_t> enc(const Tokenizer& tok, const std::string& text) { return tok.encode(text); }

// `a` is taken by value, so the caller's vector is left as it was; `b` is appended after it, so
// {1,2} and {3} give {1,2,3}.
inline std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string rather
// than an error.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file in binary mode; a failure to open or write is not reported.
inline void spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Ids of all entries, oldest first.
inline std::vector<std::vector<int32_t>> cache_ids(TokenCache& c) {
  // Holds the cache mutex while copying, so the ids come out as one snapshot even while other
  // threads insert.
  MutexLock lock(c.mutex);
  std::vector<std::vector<int32_t>> out;
  for (const auto& e : c.entries) out.push_back(e->ids);
  return out;
}

// The entry is built before the lock is taken, so only the insert runs under the cache mutex.
inline void add(TokenCache& c, std::vector<int32_t> ids, const Tokenizer& tok) {
  auto e = TokenCache::make_entry(std::move(ids), tok);
  MutexLock lock(c.mutex);
  c.insert(std::move(e));
}

}  // namespace tcache_test
