#pragma once
// Helpers for the statistics store tests: scratch directories under the test's
// working directory, environment settings restored on exit, hand-made files,
// and the Python checker (native builds only).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/reqstat.h"
#include "platform/env.h"

namespace reqstat_test {

namespace fs = std::filesystem;

// A fresh directory "reqstat_runs/<suite>.<test>" (left in place for the checker).
inline std::string fresh_dir(const std::string& suffix = "") {
  const auto* t = testing::UnitTest::GetInstance()->current_test_info();
  std::string d = std::string("reqstat_runs/") + t->test_suite_name() + "." + t->name() + suffix;
  std::error_code ec;
  fs::remove_all(d, ec);
  fs::create_directories(d);
  return d;
}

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
  void set(const std::string& n, const std::string& v) { platform::env_set(n, v); }
  void unset(const std::string& n) { platform::env_unset(n); }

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

inline std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes a store file by hand: header (count as given) and records for the
// entries, then `tail_bytes` stray bytes.
inline void write_store_file(const std::string& path, uint32_t seq, const std::vector<reqstat::QEntry>& recs,
                             uint64_t cap = reqstat::kDefaultCap, std::optional<uint64_t> count = std::nullopt,
                             size_t tail_bytes = 0) {
  reqstat::FileHeader h;
  h.seq = seq;
  h.count = count.value_or(recs.size());
  h.first_ts = recs.empty() ? 0 : recs.front().ts_ms;
  h.last_ts = recs.empty() ? 0 : recs.back().ts_ms;
  h.created = 1;
  h.cap = cap;
  unsigned char hdr[reqstat::kHeaderSize];
  reqstat::encode_header(h, hdr);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(hdr), sizeof hdr);
  for (const auto& e : recs) {
    unsigned char rec[reqstat::kRecordSize];
    reqstat::encode_record(e, rec);
    f.write(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  f << std::string(tail_bytes, 'x');
}

inline std::vector<reqstat::QEntry> series(uint64_t from, uint64_t to) {
  std::vector<reqstat::QEntry> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(entry(i));
  return v;
}

struct CheckerRun {
  bool available = false;
  int rc = -1;
  std::string output;
};

inline bool checker_available() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// Runs tests/tools/reqstat_check.py with `args`; unavailable on Windows builds.
inline CheckerRun run_checker(const std::string& args) {
  CheckerRun r;
#ifndef _WIN32
  static int n = 0;
  const std::string out = "reqstat_runs/checker_out_" + std::to_string(++n) + ".txt";
  const std::string cmd = std::string("python3 '") + TAVRIN_SOURCE_DIR + "/tests/tools/reqstat_check.py' " + args +
                          " > '" + out + "' 2>&1";
  const int st = std::system(cmd.c_str());
  r.available = true;
  r.rc = st;
  r.output = read_file(out);
  std::remove(out.c_str());
#endif
  return r;
}

// Queues `dir` for the checker, which runs once over every queued directory
// when the test program ends (starting Python is slow).
void expect_checker_passes(const std::string& dir);
#define EXPECT_CHECKER_PASSES(dir) reqstat_test::expect_checker_passes(dir)

}  // namespace reqstat_test
