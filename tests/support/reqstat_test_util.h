#pragma once
// Helpers for the statistics store tests: scratch directories under the test's
// working directory, hand-made files and the Python checker (native builds
// only); the records themselves come from reqstat_records.h.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/reqstat.h"
#include "support/reqstat_records.h"
#include "support/scratch_dir.h"

namespace reqstat_test {

namespace fs = std::filesystem;

// "reqstat_runs": made empty on first use, removed when the program ends (after
// the checker has read what the tests queued).
inline const std::string& runs_root() {
  static const ScratchDir root("reqstat_runs");
  return root.path();
}

// A fresh directory "reqstat_runs/<suite>.<test>" (left in place for the checker).
inline std::string fresh_dir(const std::string& suffix = "") {
  std::string d = runs_root() + "/" + ScratchDir::current_test_name() + suffix;
  std::error_code ec;
  fs::remove_all(d, ec);
  fs::create_directories(d);
  return d;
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

inline std::vector<uint64_t> iota(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Flips a byte inside record `index` of `path`, so its CRC fails.
inline void damage(const std::string& path, uint64_t index) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(reqstat::kHeaderSize + reqstat::kRecordSize * index + 20));
  f.put('\x7f');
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
  const std::string out = runs_root() + "/checker_out_" + std::to_string(++n) + ".txt";
  const std::string cmd =
      std::string("python3 '") + TAVRIN_SOURCE_DIR + "/tests/tools/reqstat_check.py' " + args + " > '" + out + "' 2>&1";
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
