/*
 * Stress-tests the reqstat store under concurrent use. 64 writer threads append through one Store
 * while three reader threads keep calling tail, page and scan_range on the same directory.
 * Afterwards the files and records are checked as a whole. A 0.01 MB cap forces many file
 * rotations while the readers run. Shared atomic counters collect every invalid record or failed
 * read.
 */
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/reqstat.h"
#include "support/reqstat_test_util.h"

namespace {

using namespace reqstat_test;
using reqstat::QEntry;

// 64 appenders on a small cap (many rotations) beside lock-free readers: no
// record is lost or doubled, sequence numbers stay consecutive, and readers
// only ever hand out whole, valid records.
TEST(ReqstatConcurrency, AppendersBesideReaders) {
  EnvGuard env;
  const std::string dir = fresh_dir();
  env.unset("TAVRIN_REQSTAT");
  env.set("TAVRIN_REQSTAT_DIR", dir);
  env.set("TAVRIN_REQSTAT_MAX_MB", "0.01");
  reqstat::Store store;
  store.log = [](const std::string&) {};

  constexpr int kWriters = 64, kEach = 40;
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> bad{0}, reads{0};
  auto check = [&](const QEntry& e) {
    // Writers append req_seq 1..2560 (64 × 40), so 0 or anything higher marks a torn or foreign
    // record.
    if (!entry_matches(e) || e.req_seq == 0 || e.req_seq > kWriters * kEach) ++bad;
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      while (writers_left.load() > 0) {
        std::vector<QEntry> out;
        bool ok = true;
        if (r == 0) {
          ok = reqstat::tail(30, &out);
        } else if (r == 1) {
          uint64_t total = 0;
          // reads % 3 * 50 cycles the page offset through 0, 50 and 100.
          ok = reqstat::page(reads % 3 * 50, 50, &out, &total);
        } else {
          ok = reqstat::scan_range(entry(100).ts_ms, entry(2000).ts_ms, [&](const QEntry& e) {
            check(e);
            return true;
          });
        }
        if (!ok) ++bad;
        for (const auto& e : out) check(e);
        ++reads;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int j = 0; j < kEach; ++j) store.append(entry(static_cast<uint64_t>(w) * kEach + j + 1));
      --writers_left;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);

  bool ok = false;
  const auto files = reqstat::list_files(dir, nullptr, &ok);
  ASSERT_TRUE(ok);
  ASSERT_GE(files.size(), 2u);
  // Rotated files must be numbered 1, 2, 3… with no gaps, and the last one listed is the live
  // file.
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].seq, i + 1);
  EXPECT_TRUE(files.back().current);

  // A full-range scan must report each of the 2560 records exactly once and find no CRC failures.
  std::set<uint64_t> seen;
  reqstat::ScanInfo info;
  ASSERT_TRUE(reqstat::scan_range(
      0, UINT64_MAX,
      [&](const QEntry& e) {
        EXPECT_TRUE(seen.insert(e.req_seq).second) << "req_seq " << e.req_seq << " twice";
        return true;
      },
      &info));
  EXPECT_EQ(info.records, static_cast<uint64_t>(kWriters * kEach));
  EXPECT_EQ(info.bad_crc, 0u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_CHECKER_PASSES(dir);
}

}  // namespace
