// Insertion limits, the cache file (load, save) and the settings.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "engine/token_cache.h"
#include "engine/token_cache_util.h"
#include "platform/env.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace tcache_test;

namespace {

// n consecutive ids starting at from; for example, seq(40, 2) is {40, 41}.
std::vector<int32_t> seq(int32_t from, int32_t n) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// Little-endian encoders used to build cache files byte by byte.
std::string u32le(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string u64le(uint64_t v) { return u32le(static_cast<uint32_t>(v)) + u32le(static_cast<uint32_t>(v >> 32)); }

// Header layout: 8-byte magic, 4-byte version, 4-byte vocab size and 8-byte entry count, 24 bytes
// in all.
std::string header(uint64_t count, uint32_t vocab, uint32_t version = 2,
                   std::string magic = std::string("GDTC1\0\0\0", 8)) {
  return magic + u32le(version) + u32le(vocab) + u64le(count);
}
// An entry is an 8-byte id count followed by 4 bytes per id, so {4,5,6} takes 20 bytes.
std::string entry(const std::vector<int32_t>& ids) {
  std::string s = u64le(ids.size());
  for (int32_t id : ids) s += u32le(static_cast<uint32_t>(id));
  return s;
}

}  // namespace

TEST(TokenCacheInsert, PrefixRemovalAndEviction) {
  const Tokenizer& tok = fixture_tok();
  {  // extension, equal ids and empty ids are all replaced
    TokenCache c;
    // The empty entry is dropped, {1,2} is replaced by its extension {1,2,3}, and the repeated
    // {1,2,3} replaces the earlier one at the end. The total is 1+3 = 4, and the last stamp is 5
    // after five adds.
    add(c, {}, tok);
    add(c, {1, 2}, tok);
    add(c, {7}, tok);
    add(c, {1, 2, 3}, tok);
    add(c, {1, 2, 3}, tok);
    EXPECT_EQ(cache_ids(c), (std::vector<std::vector<int32_t>>{{7}, {1, 2, 3}}));
    EXPECT_EQ(c.total_tokens, 4u);
    EXPECT_EQ(c.entries.back()->stamp, 5u);
  }
  {  // the 65th entry evicts the least recently used, the first on a tie
    TokenCache c;
    // 64 entries of two ids each; stamps are then changed so entries 1 and 2 tie for the oldest.
    for (int32_t i = 0; i < 64; ++i) add(c, {i + 1, 0}, tok);
    {
      MutexLock lock(c.mutex);
      c.entries[0]->stamp = 1000;  // as if reused
      c.entries[2]->stamp = c.entries[1]->stamp;
    }
    // Adding a 65th entry evicts entry 1, the first of the tied oldest, leaving 63 two-id entries
    // plus {99}.
    add(c, {99}, tok);
    auto ids = cache_ids(c);
    ASSERT_EQ(ids.size(), 64u);
    EXPECT_EQ(ids[0], (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(ids[1], (std::vector<int32_t>{3, 0}));
    EXPECT_EQ(c.total_tokens, 63u * 2 + 1);
  }
  {  // over the budget: evict until it fits
    TokenCache c;
    c.budget = 10;
    // 4+4+2 = 10 fits the budget. Adding 5 makes 15, evicting the oldest gives 11, still over, and
    // a second eviction gives 7.
    add(c, seq(1, 4), tok);
    add(c, seq(20, 4), tok);
    add(c, seq(40, 2), tok);
    add(c, seq(60, 5), tok);
    EXPECT_EQ(cache_ids(c), (std::vector<std::vector<int32_t>>{seq(40, 2), seq(60, 5)}));
    EXPECT_EQ(c.total_tokens, 7u);
  }
}

TEST(TokenCacheLoad, CraftedFiles) {
  const Tokenizer& tok = fixture_tok();
  const uint32_t vocab = static_cast<uint32_t>(tok.vocab_size());
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::string bad_line_tail = " truncated/mismatched, loaded what parsed\n";
  std::string seventy;
  for (int32_t i = 0; i < 70; ++i) seventy += entry({i, 5});
  struct Case {
    const char* name;
    std::string bytes;
    bool bad;
    size_t entries;
    size_t tokens;
    bool no_tokenizer = false;
  };
  // count_257 is refused outright, while seventy is read with its trailing bytes ignored and kept
  // to 64 entries; its log still reports 140 tokens, all seventy entries. Cut, empty, huge or
  // out-of-range entries stop the load after the entries before them.
  const std::vector<Case> cases = {
      {"count_zero", header(0, vocab), false, 0, 0},
      {"count_257", header(257, vocab) + entry({1}), true, 0, 0},
      {"empty_file", "", true, 0, 0},
      {"wrong_magic", header(1, vocab, 2, std::string("GDTC2\0\0\0", 8)) + entry({1}), true, 0, 0},
      {"wrong_version", header(1, vocab, 1) + entry({1}), true, 0, 0},
      {"wrong_vocab", header(1, vocab + 1) + entry({1}), true, 0, 0},
      {"no_tokenizer", header(1, vocab) + entry({1}), true, 0, 0, true},
      {"cut_third_entry", header(3, vocab) + entry({1, 2}) + entry({3}) + entry({4, 5, 6}).substr(0, 14), true, 2, 3},
      {"zero_ids", header(2, vocab) + entry({1}) + entry({}), true, 1, 1},
      {"seventy", header(70, vocab) + seventy + "trailing", false, 64, 140},
      {"huge_n", header(2, vocab) + entry({1}) + u64le(uint64_t(1) << 61) + u32le(1), true, 1, 1},
      {"negative_id", header(2, vocab) + entry({1}) + entry({2, -1}), true, 1, 1},
      {"id_out_of_vocab", header(2, vocab) + entry({1}) + entry({static_cast<int32_t>(vocab)}), true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenCache cache;
    cache.budget = ~uint64_t(0);  // a corrupt n must not be allocated
    cache.path = dir + "/" + c.name + ".bin";
    spit(cache.path, c.bytes);
    Tokenizer none;
    testing::internal::CaptureStderr();
    cache.load(c.no_tokenizer ? none : tok);
    std::string log = testing::internal::GetCapturedStderr();
    std::string want;
    // A bad file logs its line first; if some entries parsed, the loaded line follows, so a
    // partial load logs both.
    if (c.bad) want += "tavrin-api: tcache: " + cache.path + bad_line_tail;
    if (c.entries)
      want += "tavrin-api: tcache: loaded " + std::to_string(c.entries) + " entries (" + std::to_string(c.tokens) +
              " tokens) from " + cache.path + "\n";
    EXPECT_EQ(log, want);
    EXPECT_EQ(cache.entries.size(), c.entries);
  }
  {  // missing file, empty path and budget 0: nothing, silently
    TokenCache cache;
    cache.path = dir + "/missing.bin";
    testing::internal::CaptureStderr();
    cache.load(tok);
    cache.path = "";
    cache.load(tok);
    cache.path = dir + "/seventy.bin";
    cache.budget = 0;
    cache.load(tok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(cache.entries.empty());
  }
}

TEST(TokenCacheSave, RoundTripAndChecker) {
  const Tokenizer& tok = fixture_tok();
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  TokenCache a;
  a.path = dir + "/tcache.bin";
  a.save_interval_s = 0;
  add(a, {5, 6, 7}, tok);
  // 3+5+1 = 9 tokens, as the loaded line reports.
  add(a, {248045, 100, 248056, 248056, 248046}, tok);
  add(a, {9}, tok);
  a.save(tok);
  // The save goes through a temporary file that must be gone afterward, and off Windows the file
  // must be readable and writable by its owner only.
  EXPECT_FALSE(std::filesystem::exists(a.path + ".tmp"));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(a.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  TokenCache b;
  b.path = a.path;
  testing::internal::CaptureStderr();
  b.load(tok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tavrin-api: tcache: loaded 3 entries (9 tokens) from " + a.path + "\n");
  EXPECT_EQ(cache_ids(b), cache_ids(a));
  // A second save replaces the file in place.
  add(a, {5, 6, 7, 8}, tok);
  a.save(tok);
  TokenCache c;
  c.path = a.path;
  testing::internal::CaptureStderr();
  c.load(tok);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache_ids(c), cache_ids(a));
#ifndef _WIN32
  // An external Python checker validates the saved file against the vocab size.
  std::string cmd = "python3 " + std::string(TAVRIN_SOURCE_DIR) + "/tests/tools/tcache_check.py --vocab " +
                    std::to_string(tok.vocab_size()) + " " + a.path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
#endif
}

// A fresh workspace has no data/ folder: the save makes it.
TEST(TokenCacheSave, MissingFolderIsMade) {
  const Tokenizer& tok = fixture_tok();
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  TokenCache a;
  a.path = dir + "/data/tcache.bin";
  a.save_interval_s = 0;
  add(a, {5, 6, 7}, tok);
  a.save(tok);
  // One 3-id entry: 24 header bytes, 8 count bytes and 12 id bytes, 44 in all.
  EXPECT_EQ(slurp(a.path).size(), 24u + 8u + 12u);
  // A file where the folder should be: nothing is written.
  std::ofstream(dir + "/file") << "x";
  TokenCache b;
  b.path = dir + "/file/tcache.bin";
  b.save_interval_s = 0;
  add(b, {5}, tok);
  // The folder can't be made where a plain file stands; the save writes nothing and leaves that
  // file as it was.
  b.save(tok);
  EXPECT_EQ(slurp(dir + "/file"), "x");
}

TEST(TokenCacheSave, Throttle) {
  const Tokenizer& tok = fixture_tok();
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  {  // interval 0: every insertion saves
    TokenCache c;
    c.path = dir + "/zero.bin";
    c.save_interval_s = 0;
    for (int32_t i = 1; i <= 3; ++i) {
      add(c, {i}, tok);
      c.save(tok);
      // Each one-id entry adds 8+4 = 12 bytes, so after i saves the file has 24+12i bytes.
      EXPECT_EQ(slurp(c.path).size(), 24u + 12u * static_cast<size_t>(i));
    }
  }
  {  // default interval: two runs a second apart save once
    TokenCache c;
    c.path = dir + "/ten.bin";
    add(c, {1}, tok);
    c.save(tok);
    EXPECT_EQ(slurp(c.path).size(), 36u);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    add(c, {2}, tok);
    // Within the default interval, the second save writes nothing, so the file keeps its single
    // entry at 36 bytes.
    c.save(tok);
    EXPECT_EQ(slurp(c.path).size(), 36u);
  }
  {  // budget 0 or no path: no file
    TokenCache c;
    c.path = dir + "/off.bin";
    c.budget = 0;
    c.save_interval_s = 0;
    c.save(tok);
    EXPECT_FALSE(std::filesystem::exists(c.path));
  }
}

#ifndef _WIN32
// A write that fails keeps the old file, removes the temporary one, and the claim stands.
TEST(TokenCacheSave, FailedWriteKeepsTheOldFile) {
  const Tokenizer& tok = fixture_tok();
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::string path = dir + "/tcache.bin";
  {
    TokenCache c;
    c.path = path;
    add(c, {1, 2, 3}, tok);
    c.save(tok);
  }
  const std::string old_bytes = slurp(path);
  const std::string log_path = dir + "/stderr.txt";
  // The file-size limit is set in a child process so it doesn't affect the test runner; the exit
  // code reports the child's result.
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen(log_path.c_str(), "w", stderr);
    // SIGXFSZ is ignored so exceeding the limit fails the write with EFBIG instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = 4096;
    setrlimit(RLIMIT_FSIZE, &rl);
    TokenCache c;
    c.path = path;
    c.save_interval_s = 0;
    // 5000 ids need over 20000 bytes, well past the 4096-byte limit.
    add(c, seq(0, 5000), tok);
    c.save(tok);
    // A failed save still records its time in last_save_ns. With the interval raised, the next
    // save is held back and leaves that value unchanged.
    int64_t claim = c.last_save_ns.load();
    c.save_interval_s = 1000;
    c.save(tok);  // the failed save's claim holds this one back
    std::fflush(stderr);
    // _exit skips atexit handlers in the child, which is why stderr is flushed just before.
    _exit(claim != 0 && c.last_save_ns.load() == claim ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(log_path), "tavrin-api: tcache: save " + path + ".tmp failed: " + std::strerror(EFBIG) + "\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(slurp(path), old_bytes);
}
#endif

TEST(TokenCacheSettings, FromEnvironment) {
  struct Case {
    const char* budget;
    const char* file;
    const char* save_s;
    uint64_t want_budget;
    std::string want_path;
    int32_t want_interval;
  };
  // Unset variables give the defaults, and empty strings give 0, "" and 0. Budget "-1" and
  // overflowing values become the largest uint64, leading spaces and trailing junk around a number
  // are ignored, and the path is kept verbatim. Out-of-range intervals clamp to the int32 limits.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 4194304, "data/tcache.bin", 10},
      {"", "", "", 0, "", 0},
      {"-1", " x.bin", "99999999999", ~uint64_t(0), " x.bin", 2147483647},
      {" 123abc", "c.bin", "-5", 123, "c.bin", -5},
      {"99999999999999999999999", "d", "-99999999999", ~uint64_t(0), "d", -2147483647 - 1},
  };
  const char* names[] = {"TAVRIN_API_TOKCACHE", "TAVRIN_API_TOKCACHE_FILE", "TAVRIN_API_TOKCACHE_SAVE_S"};
  for (const auto& c : cases) {
    const char* vals[] = {c.budget, c.file, c.save_s};
    for (int i = 0; i < 3; ++i) {
      if (vals[i]) platform::env_set(names[i], vals[i]);
      else platform::env_unset(names[i]);
    }
    TokenCache cache;
    token_cache_settings_from_env(cache);
    EXPECT_EQ(cache.budget, c.want_budget);
    EXPECT_EQ(cache.path, c.want_path);
    EXPECT_EQ(cache.save_interval_s, c.want_interval);
  }
  // The variables are unset again so later tests see the defaults.
  for (const char* n : names) platform::env_unset(n);
}

// A follow-up turn is sent with the ids of the first turn and its reply.
TEST(TokenCacheSave, FollowUpTurnReusesTheSavedIds) {
  // Skips when the real tokenizer is missing, since the reuse count depends on its encoding.
  const Tokenizer* tok = real_tok();
  if (!tok) GTEST_SKIP() << "no real tokenizer";
  const ScratchDir scratch;
  const std::string dir = scratch.path();
  TokenCache c;
  c.path = dir + "/tcache.bin";
  const std::string turn1 = "<|im_start|>user\nWhat is 2+2?<|im_end|>\n<|im_start|>assistant\n";
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  std::string err;
  ASSERT_TRUE(c.encode(turn1, nullptr, &ids, &offsets, &err, *tok));
  const std::string reply = "<think>\nsimple\n</think>\n\n4<|im_end|>";
  // The stored entry is turn one's ids followed by the reply's, the ids the next turn's prompt
  // starts with.
  add(c, cat(ids, tok->encode(reply)), *tok);
  c.save(*tok);
  TokenCache restarted;
  restarted.path = c.path;
  testing::internal::CaptureStderr();
  restarted.load(*tok);
  const std::string turn2 = turn1 + reply + "\n<|im_start|>user\nAnd 3+3?<|im_end|>\n<|im_start|>assistant\n";
  ASSERT_TRUE(restarted.encode(turn2, nullptr, &ids, &offsets, &err, *tok));
  const std::string log = testing::internal::GetCapturedStderr();
  // Reuse must cover all of turn one and the reply, counted as their separate encodings, after a
  // save and a fresh load.
  const size_t n1 = cat(tok->encode(turn1), tok->encode(reply)).size();
  EXPECT_NE(log.find("tcache: reused " + std::to_string(n1) + " ids (" + std::to_string((turn1 + reply).size()) +
                     " of " + std::to_string(turn2.size()) + " bytes)"),
            std::string::npos)
      << log;
#ifndef _WIN32
  std::string cmd = "python3 " + std::string(TAVRIN_SOURCE_DIR) + "/tests/tools/tcache_check.py --vocab " +
                    std::to_string(tok->vocab_size()) + " " + c.path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
#endif
}
