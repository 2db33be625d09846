/*
 * Tests the read side of the reqstat store against files written directly with write_store_file.
 * It covers page, tail, scan_range and list_files over rotated files plus a current reqstat.bin,
 * damaged records, odd names and broken directories, then compares answers with the Python
 * checker. Each test points TAVRIN_REQSTAT_DIR at a fresh directory, which the readers use without
 * a path argument. Output vectors are often pre-filled to show the readers replace their contents
 * rather than append.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/reqstat.h"
#include "support/reqstat_test_util.h"

namespace {

using namespace reqstat_test;
using reqstat::QEntry;
using reqstat::ScanInfo;

// Reduces records to their req_seq so whole results compare as plain vectors.
std::vector<uint64_t> seqs(const std::vector<QEntry>& v) {
  std::vector<uint64_t> out;
  for (const auto& e : v) out.push_back(e.req_seq);
  return out;
}

class ReqstatReaders : public testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir();
    env.set("TAVRIN_REQSTAT_DIR", dir);
  }
  EnvGuard env;
  std::string dir;
};

// 50 records in files of 20, 20 and 10 (seqs 1, 2, 3).
TEST_F(ReqstatReaders, PageCountsBackFromTheNewest) {
  // Offsets count back from the newest record, and results come oldest first. Offset 0, limit 20
  // takes 30..49: the current file's 10 plus 10 from seq 2, so two files are scanned. Offset 5,
  // limit 30 takes 15..44 across all three files. An offset at or past the 50 records, or a limit
  // of 0, yields nothing and scans no file.
  write_store_file(dir + "/reqstat-000001.bin", 1, series(0, 20));
  write_store_file(dir + "/reqstat-000002.bin", 2, series(20, 40));
  write_store_file(dir + "/reqstat.bin", 3, series(40, 50));
  struct Case {
    uint64_t offset;
    uint32_t limit;
    std::vector<uint64_t> want;
    uint32_t files_scanned;
  } cases[] = {
      {0, 20, iota(30, 50), 2},  {45, 20, iota(0, 5), 1},  {50, 20, {}, 0},           {0, 0, {}, 0},
      {10, 20, iota(20, 40), 1}, {5, 30, iota(15, 45), 3}, {49, 4294967295u, {0}, 1}, {0, 4294967295u, iota(0, 50), 3},
  };
  for (const auto& c : cases) {
    // The stale entry(99) must not survive a call.
    std::vector<QEntry> out = {entry(99)};
    uint64_t total = 0;
    ScanInfo info;
    ASSERT_TRUE(reqstat::page(c.offset, c.limit, &out, &total, &info)) << c.offset;
    EXPECT_EQ(seqs(out), c.want) << c.offset << "/" << c.limit;
    EXPECT_EQ(total, 50u);
    EXPECT_EQ(info.files_total, 3u);
    EXPECT_EQ(info.files_scanned, c.files_scanned) << c.offset << "/" << c.limit;
    for (const auto& e : out) EXPECT_TRUE(entry_matches(e));
  }
  EXPECT_CHECKER_PASSES(dir);
}

TEST_F(ReqstatReaders, BadCrcShortensItsPageButKeepsTheNumbering) {
  write_store_file(dir + "/reqstat-000001.bin", 1, series(0, 25));
  write_store_file(dir + "/reqstat.bin", 2, series(25, 50));
  damage(dir + "/reqstat.bin", 10);  // record 35
  std::vector<QEntry> out;
  uint64_t total = 0;
  ScanInfo info;
  // The damaged record still counts in total and in positions. The newest-20 window (30..49)
  // therefore returns only 19 records, and the next page at offset 20 is exactly 10..29.
  ASSERT_TRUE(reqstat::page(0, 20, &out, &total, &info));
  EXPECT_EQ(total, 50u);
  EXPECT_EQ(out.size(), 19u);
  EXPECT_EQ(info.bad_crc, 1u);
  EXPECT_EQ(info.records, 19u);
  EXPECT_EQ(out.front().req_seq, 30u);
  ASSERT_TRUE(reqstat::page(20, 20, &out, &total, &info));
  EXPECT_EQ(seqs(out), iota(10, 30));

  // tail skips the damaged record too, returning 49 of the 50.
  ASSERT_TRUE(reqstat::tail(100, &out, &info));
  EXPECT_EQ(out.size(), 49u);
  EXPECT_EQ(info.bad_crc, 1u);
  fs::remove_all(dir);  // deliberately damaged
}

// tail reads whole files from the newest until it holds at least n records, then returns the
// newest n oldest first. n = 3 reads files 3 and 2 (4 records counted) and returns 3..5. n = 0
// reads nothing and resets info, including the preset files_total of 77.
TEST_F(ReqstatReaders, TailReadsWholeFilesNewestFirst) {
  write_store_file(dir + "/reqstat-000001.bin", 1, series(0, 2));
  write_store_file(dir + "/reqstat-000002.bin", 2, series(2, 4));
  write_store_file(dir + "/reqstat.bin", 3, series(4, 6));
  struct Case {
    uint32_t n;
    std::vector<uint64_t> want;
    uint32_t files_total, files_scanned;
    uint64_t records;
  } cases[] = {
      {5, iota(1, 6), 3, 3, 6},   {2, iota(4, 6), 3, 1, 2}, {3, iota(3, 6), 3, 2, 4},
      {100, iota(0, 6), 3, 3, 6}, {0, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<QEntry> out = {entry(99)};
    ScanInfo info;
    info.files_total = 77;
    ASSERT_TRUE(reqstat::tail(c.n, &out, &info));
    EXPECT_EQ(seqs(out), c.want) << c.n;
    EXPECT_EQ(info.files_total, c.files_total) << c.n;
    EXPECT_EQ(info.files_scanned, c.files_scanned) << c.n;
    EXPECT_EQ(info.records, c.records) << c.n;
  }
  EXPECT_CHECKER_PASSES(dir);
}

TEST_F(ReqstatReaders, RangeSkipsFilesOutsideItByTheirEnds) {
  write_store_file(dir + "/reqstat-000001.bin", 1, series(0, 10));
  write_store_file(dir + "/reqstat.bin", 2, series(10, 20));
  // Here entry(i) has timestamp b + i, so the ranges below are offsets from record 0. Both ends
  // are inclusive: b+9..b+9 yields record 9.
  const uint64_t b = entry(0).ts_ms;
  struct Case {
    uint64_t from, to;
    std::vector<uint64_t> want;
    uint32_t files_scanned;
  } cases[] = {
      {b, b + 100, iota(0, 20), 2},    {b + 12, b + 100, iota(12, 20), 1},  // the first file ends before the range
      {b + 5, b + 11, iota(5, 12), 2}, {0, b - 1, {}, 0},
      {b + 9, b + 9, {9}, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> got;
    ScanInfo info;
    std::string err;
    ASSERT_TRUE(reqstat::scan_range(
        c.from, c.to,
        [&](const QEntry& e) {
          got.push_back(e.req_seq);
          return true;
        },
        &info, &err));
    EXPECT_EQ(got, c.want) << c.from - b;
    EXPECT_EQ(info.files_scanned, c.files_scanned) << c.from - b;
    EXPECT_EQ(info.records, c.want.size());
  }
  // A false from the callback ends only the file being read.
  std::vector<uint64_t> got;
  // Returning false after records 2 and 12 stops each file there, yet the next file is still read.
  ASSERT_TRUE(reqstat::scan_range(0, UINT64_MAX, [&](const QEntry& e) {
    got.push_back(e.req_seq);
    return e.req_seq % 10 != 2;
  }));
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2, 10, 11, 12}));
  EXPECT_CHECKER_PASSES(dir);
}

TEST_F(ReqstatReaders, Listing) {
  // None of these names fit the store's naming, and the one that does has a bad header. The
  // listing is therefore empty but still succeeds.
  const std::string other = fresh_dir(".unlisted");
  for (const char* name : {"reqstat-12a.bin", "reqstat-.bin", "REQSTAT.BIN", "reqstat-000009.bin.bak",
                           "reqstat-corrupt-17.bin", "reqstat-+5.bin"})
    write_store_file(other + "/" + name, 1, series(0, 1));
  std::ofstream(other + "/reqstat-000001.bin", std::ios::binary) << std::string(256, 'Q');  // bad header
  {
    bool ok = false;
    ScanInfo info;
    EXPECT_TRUE(reqstat::list_files(other, &info, &ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(info.files_total, 0u);
    fs::remove_all(other);
  }

  // reqstat.bin takes seq 3 from its header, and the unpadded "reqstat-2.bin" is accepted. On a
  // tie with the current file, the rotated one sorts first.
  write_store_file(dir + "/reqstat.bin", 3, series(10, 12));
  write_store_file(dir + "/reqstat-000003.bin", 3, series(5, 7));
  write_store_file(dir + "/reqstat-2.bin", 2, series(0, 1));
  bool ok = false;
  ScanInfo info;
  const auto files = reqstat::list_files(dir, &info, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(info.files_total, 3u);
  EXPECT_EQ(files[0].path, dir + "/reqstat-2.bin");
  EXPECT_EQ(files[1].path, dir + "/reqstat-000003.bin");  // rotated first on equal seq
  EXPECT_FALSE(files[1].current);
  EXPECT_EQ(files[2].path, dir + "/reqstat.bin");
  EXPECT_TRUE(files[2].current);
  EXPECT_EQ(files[2].seq, 3u);
  std::vector<QEntry> out;
  // tail follows the listing order, reading the newest file first and returning records oldest
  // first.
  ASSERT_TRUE(reqstat::tail(10, &out));
  EXPECT_EQ(seqs(out), (std::vector<uint64_t>{0, 5, 6, 10, 11}));
  fs::remove_all(dir);
}

TEST_F(ReqstatReaders, DirectoryStates) {
  // A short current file is listed but holds nothing.
  write_store_file(dir + "/reqstat.bin", 1, {}, reqstat::kDefaultCap, 0, 44);
  // A 300-byte current file with no records counts in files_total but is never scanned, and page
  // reports total 0.
  ASSERT_EQ(fs::file_size(dir + "/reqstat.bin"), 300u);
  std::vector<QEntry> out;
  uint64_t total = 9;
  ScanInfo info;
  ASSERT_TRUE(reqstat::page(0, 10, &out, &total, &info));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(info.files_total, 1u);
  EXPECT_EQ(info.files_scanned, 0u);
  ASSERT_TRUE(reqstat::tail(10, &out, &info));
  EXPECT_EQ(info.files_total, 1u);
  EXPECT_EQ(info.files_scanned, 0u);
  fs::remove_all(dir);

  // A missing directory holds nothing and is no error.
  std::string err;
  // After remove_all the directory is gone. The readers then succeed with no records and leave err
  // empty.
  ASSERT_TRUE(reqstat::page(0, 10, &out, &total, &info, &err));
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(reqstat::scan_range(
      0, UINT64_MAX, [](const QEntry&) { return true; }, &info, &err));
  EXPECT_TRUE(err.empty());

  // A regular file in the directory's place cannot be enumerated.
  std::ofstream(dir) << "x";
  struct Query {
    const char* name;
    std::function<bool(std::string*)> run;
  } queries[] = {
      {"tail", [&](std::string* e) { return reqstat::tail(3, &out, &info, e); }},
      {"page", [&](std::string* e) { return reqstat::page(0, 3, &out, &total, &info, e); }},
      {"range",
       [&](std::string* e) {
         return reqstat::scan_range(
             0, 9, [](const QEntry&) { return true; }, &info, e);
       }},
  };
  // Every reader must fail with the same message naming the path.
  for (const auto& q : queries) {
    std::string e;
    EXPECT_FALSE(q.run(&e)) << q.name;
    EXPECT_EQ(e, "cannot enumerate " + dir) << q.name;
  }
  // tail(0) touches nothing.
  EXPECT_TRUE(reqstat::tail(0, &out, &info, &err));
  fs::remove(dir);
}

// The checker's tail, page and range agree with these readers on
// writer-made files with a damaged record.
TEST_F(ReqstatReaders, AgreeWithTheChecker) {
  // The checker only runs on the native build; elsewhere the test is skipped.
  if (!checker_available()) GTEST_SKIP() << "the checker runs on the native build";
  env.unset("TAVRIN_REQSTAT");
  env.set("TAVRIN_REQSTAT_MAX_MB", "0.01");
  {
    // A Store with a 0.01 MB cap writes 400 records across several rotated files. Its lifetime
    // ends with this scope, before anything is read.
    reqstat::Store store;
    store.log = [](const std::string&) {};
    for (uint64_t i = 0; i < 400; ++i) store.append(entry(i));
  }
  // Damages one record in the second rotated file, so both sides must skip the same CRC failure.
  damage(dir + "/reqstat-000002.bin", 3);
#ifndef _WIN32
  // Named like store files but none: opening the FIFO would wait for a
  // writer; the folder and the dangling link cannot be read.
  ASSERT_EQ(mkfifo((dir + "/reqstat-000090.bin").c_str(), 0600), 0);
  fs::create_directory(dir + "/reqstat-000091.bin");
  fs::create_symlink(dir + "/gone", dir + "/reqstat-000092.bin");
#endif
  // b is record 0's timestamp and places the ranges relative to the written data.
  const uint64_t b = entry(0).ts_ms;
  struct Query {
    std::string args;
    std::function<nlohmann::json()> run;
  };
  // These keys must match the checker's JSON, because each line it prints is compared as parsed
  // JSON.
  auto as_json = [](const std::vector<QEntry>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v)
      a.push_back({{"ts_ms", e.ts_ms},
                   {"req_seq", e.req_seq},
                   {"prompt_tokens", e.prompt_tokens},
                   {"cached_tokens", e.cached_tokens},
                   {"output_tokens", e.output_tokens},
                   {"proposed", e.proposed},
                   {"commit", e.commit},
                   {"rounds", e.rounds},
                   {"prefill_us", e.prefill_us},
                   {"decode_us", e.decode_us},
                   {"ttft_us", e.ttft_us},
                   {"flags", e.flags}});
    return a;
  };
  auto info_json = [](const ScanInfo& i) {
    return nlohmann::json{{"files_total", i.files_total},
                          {"files_scanned", i.files_scanned},
                          {"records", i.records},
                          {"bad_crc", i.bad_crc}};
  };
  auto tail_q = [&](uint32_t n) {
    return Query{"--tail " + std::to_string(n), [=] {
                   std::vector<QEntry> out;
                   ScanInfo info;
                   reqstat::tail(n, &out, &info);
                   return nlohmann::json{{"ok", true}, {"records", as_json(out)}, {"info", info_json(info)}};
                 }};
  };
  auto page_q = [&](uint64_t off, uint32_t lim) {
    return Query{
        "--page " + std::to_string(off) + " " + std::to_string(lim), [=] {
          std::vector<QEntry> out;
          ScanInfo info;
          uint64_t total = 0;
          reqstat::page(off, lim, &out, &total, &info);
          return nlohmann::json{{"ok", true}, {"total", total}, {"records", as_json(out)}, {"info", info_json(info)}};
        }};
  };
  auto range_q = [&](uint64_t from, uint64_t to) {
    return Query{"--range " + std::to_string(from) + " " + std::to_string(to), [=] {
                   std::vector<QEntry> out;
                   ScanInfo info;
                   reqstat::scan_range(
                       from, to,
                       [&](const QEntry& e) {
                         out.push_back(e);
                         return true;
                       },
                       &info);
                   return nlohmann::json{{"ok", true}, {"records", as_json(out)}, {"info", info_json(info)}};
                 }};
  };
  const Query queries[] = {tail_q(0),
                           tail_q(5),
                           tail_q(90),
                           tail_q(200),
                           tail_q(1000),
                           page_q(0, 20),
                           page_q(70, 30),
                           page_q(230, 20),
                           page_q(395, 20),
                           page_q(400, 5),
                           page_q(0, 0),
                           range_q(b + 150, b + 170),
                           range_q(b + 330, b + 1000),
                           range_q(0, b - 1),
                           range_q(0, UINT64_MAX)};
  // All queries go to one checker run, which prints one JSON line per query in argument order; the
  // loop below relies on that order.
  std::string args = "'" + dir + "'";
  for (const auto& q : queries) args += " " + q.args;
  const CheckerRun run = run_checker(args);
  ASSERT_EQ(run.rc, 0) << run.output;
  std::istringstream lines(run.output);
  std::string line;
  for (const auto& q : queries) {
    ASSERT_TRUE(std::getline(lines, line)) << q.args;
    EXPECT_EQ(nlohmann::json::parse(line), q.run()) << q.args;
  }
  fs::remove_all(dir);  // holds a damaged record
}

}  // namespace
