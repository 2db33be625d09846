/*
 * Tests the request statistics store end to end: the record and header encoders, parsing of the
 * size and on/off settings, rotated-name numbering, what the first append does with a file it
 * finds, rotation at the cap, and recovery from failed file calls. Most store tests work the same
 * way. They set the store environment under an EnvGuard in a fresh directory, append entries built
 * by entry(i), and check the captured log lines, counts, file sizes and decoded headers. Fault
 * tests pass a FileIo subclass into Store. Every directory left in a good state is queued for the
 * Python checker.
 */
#include <cstring>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/reqstat.h"
#include "support/reqstat_test_util.h"

namespace {

using namespace reqstat_test;
using reqstat::QEntry;
using reqstat::Store;

// A store in `dir` that keeps its log lines.
struct TestStore {
  // The log lambda captures this, so a TestStore must stay where it was built; a copy or move
  // would keep writing into the old object's lines.
  explicit TestStore(reqstat::FileIo* io = nullptr) : store(io) {
    store.log = [this](const std::string& l) { lines.push_back(l); };
  }
  Store store;
  std::vector<std::string> lines;
};

// When the file is shorter than the 256-byte header, the size check fails and a default header is
// returned, so later field checks fail rather than reading past the buffer.
reqstat::FileHeader header_of(const std::string& path) {
  const std::string b = read_file(path);
  reqstat::FileHeader h;
  EXPECT_GE(b.size(), 256u);
  if (b.size() >= 256) {
    EXPECT_TRUE(reqstat::decode_header(reinterpret_cast<const unsigned char*>(b.data()), &h));
  }
  return h;
}

// This is the throwing std::filesystem overload, so a missing file ends the test with an
// exception.
uint64_t file_size(const std::string& p) { return fs::file_size(p); }

TEST(ReqstatFormat, CrcAndRecordLayout) {
  const char* nine = "123456789";
  // Fixes crc16 against a known answer for the nine ASCII digits, so any change to its parameters
  // fails here.
  EXPECT_EQ(reqstat::crc16(reinterpret_cast<const unsigned char*>(nine), 9), 0x29B1);

  QEntry e;
  e.ts_ms = 0x0102030405060708ull;
  e.req_seq = 0x1112131415161718ull;
  e.prompt_tokens = 0x21222324;
  e.flags = 0x00000123;
  // Expected layout, little-endian: ts_ms at bytes 0-7, req_seq at 8-15, prompt_tokens from 16,
  // flags at 52-55, a crc16 of bytes 0-55 at 56-57, and zeros in 58-63.
  unsigned char rec[64];
  reqstat::encode_record(e, rec);
  EXPECT_EQ(rec[0], 0x08);  // little-endian
  EXPECT_EQ(rec[7], 0x01);
  EXPECT_EQ(rec[8], 0x18);
  EXPECT_EQ(rec[16], 0x24);
  EXPECT_EQ(rec[52], 0x23);
  EXPECT_EQ(rec[53], 0x01);
  EXPECT_EQ(rec[56] | (rec[57] << 8), reqstat::crc16(rec, 56));
  for (int i = 58; i < 64; ++i) EXPECT_EQ(rec[i], 0);
  const QEntry back = reqstat::decode_entry(rec);
  EXPECT_EQ(std::memcmp(&back, &e, sizeof e), 0);
}

TEST(ReqstatWriter, SizeLimitSetting) {
  struct Case {
    const char* text;  // nullptr: unset
    double mb;
    uint64_t cap;
  } cases[] = {
      {nullptr, 256, 268435456}, {"0.01", 0.01, 10485},  {"0.005", 256, 268435456}, {"abc", 256, 268435456},
      {"1", 1, 1048576},         {"-3", 256, 268435456}, {"nan", 256, 268435456},   {"", 256, 268435456},
  };
  // cap_bytes truncates mb times 1048576. For example, 0.01 gives 10485.76, so the cap is 10485.
  // Unset, unparsable, negative, NaN and too-small values such as 0.005 all fall back to 256 MB.
  for (const auto& c : cases) {
    std::string t = c.text ? c.text : "";
    const double mb = reqstat::parse_max_mb(c.text ? &t : nullptr);
    EXPECT_EQ(mb, c.mb) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(reqstat::cap_bytes(mb), c.cap) << (c.text ? c.text : "(unset)");
  }
}

// 0.01 MB: 159 records per file, rotation names and log lines exact, every
// file passes the checker.
TEST(ReqstatWriter, RotatesAtTheCap) {
  // With a 10485-byte cap, (10485 - 256) / 64 leaves room for 159 whole records, since a 160th
  // would make 10496 bytes. 400 appends fill files 1 and 2 with 159 each and leave 82 (entries 319
  // to 400) in the current file, seq 3.
  EnvGuard env;
  const std::string dir = fresh_dir();
  env.store_in(dir, "0.01");
  TestStore t;
  for (uint64_t i = 1; i <= 400; ++i) t.store.append(entry(i));

  ASSERT_EQ(t.lines.size(), 3u);
  // The cap is printed in whole megabytes, so 10485 bytes shows as 0MB.
  EXPECT_EQ(t.lines[0], "reqstat: " + dir + "/reqstat.bin seq=1 count=0 cap=0MB\n");
  EXPECT_EQ(t.lines[1], "reqstat: rotated -> reqstat-000001.bin (159 records)\n");
  EXPECT_EQ(t.lines[2], "reqstat: rotated -> reqstat-000002.bin (159 records)\n");
  EXPECT_EQ(t.store.cap(), 10485u);
  EXPECT_EQ(t.store.seq(), 3u);
  EXPECT_EQ(t.store.count(), 82u);
  EXPECT_EQ(file_size(dir + "/reqstat-000001.bin"), 256u + 159 * 64);
  const auto h1 = header_of(dir + "/reqstat-000001.bin");
  EXPECT_EQ(h1.seq, 1u);
  EXPECT_EQ(h1.count, 159u);
  EXPECT_EQ(h1.first_ts, entry(1).ts_ms);
  EXPECT_EQ(h1.last_ts, entry(159).ts_ms);
  EXPECT_EQ(h1.cap, 10485u);
  const auto h3 = header_of(dir + "/reqstat.bin");
  EXPECT_EQ(h3.seq, 3u);
  EXPECT_EQ(h3.first_ts, entry(319).ts_ms);
  EXPECT_EQ(h3.last_ts, entry(400).ts_ms);
  EXPECT_CHECKER_PASSES(dir);
}

TEST(ReqstatWriter, OnlyExactlyZeroSwitchesOff) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"0", false}, {"00", true}, {"false", true}, {"", true}, {"1", true}};
  // The directory ends in "/sub" and is not created beforehand, so its existence shows whether the
  // store opened.
  int k = 0;
  for (const auto& c : cases) {
    EnvGuard env;
    const std::string dir = fresh_dir("." + std::to_string(k++)) + "/sub";
    env.set("TAVRIN_REQSTAT", c.value);
    env.set("TAVRIN_REQSTAT_DIR", dir);
    env.unset("TAVRIN_REQSTAT_MAX_MB");
    TestStore t;
    t.store.append(entry(1));
    EXPECT_EQ(t.store.is_open(), c.on) << c.value;
    EXPECT_EQ(fs::exists(dir), c.on) << c.value;
    if (c.on) {
      // 320 is the 256-byte header plus one 64-byte record.
      EXPECT_EQ(file_size(dir + "/reqstat.bin"), 320u);
    }
  }
}

TEST(ReqstatWriter, NextSeqFromRotatedNames) {
  struct Case {
    std::vector<std::string> names;
    uint32_t seq;
  } cases[] = {
      {{}, 1},
      {{"reqstat-000007.bin"}, 8},
      {{"reqstat-000007.bin", "reqstat-000003.bin", "reqstat.bin"}, 8},
      {{"reqstat-1234567.bin"}, 1234568},
      {{"reqstat-12a.bin"}, 13},  // what follows the digits is not checked
      {{"reqstat-corrupt-99.bin", "reqstat-.bin", "REQSTAT-5.bin"}, 1},
      {{"reqstat-4294967294.bin"}, 4294967295u},
      {{"reqstat-4294967295.bin", "reqstat-99999999999999999999.bin", "reqstat-2.bin"}, 3},  // never wraps to 0
  };
  // next_seq is one more than the highest digits after "reqstat-". Parsing stops at the first
  // non-digit ("12a" gives 13). Names with no digits there are ignored. Values of 4294967295 or
  // more are skipped rather than wrapped, so only "reqstat-2.bin" counts in the last case, giving
  // 3.
  int k = 0;
  for (const auto& c : cases) {
    const std::string dir = fresh_dir("." + std::to_string(k++));
    for (const auto& n : c.names) std::ofstream(dir + "/" + n) << "x";
    bool ok = false;
    EXPECT_EQ(reqstat::next_seq(dir, &ok), c.seq) << k;
    EXPECT_TRUE(ok);
    fs::remove_all(dir);
  }
  bool ok = false;
  EXPECT_EQ(reqstat::next_seq("reqstat_runs/does-not-exist", &ok), 1u);
  EXPECT_TRUE(ok);
}

// What the first append makes of the file it finds.
TEST(ReqstatWriter, OpeningExistingFiles) {
  EnvGuard env;

  {  // a fresh store continues after the highest rotated number
    const std::string dir = fresh_dir(".seq");
    env.store_in(dir);
    write_store_file(dir + "/reqstat-000007.bin", 7, series(1, 3));
    TestStore t;
    t.store.append(entry(3));
    EXPECT_EQ(header_of(dir + "/reqstat.bin").seq, 8u);
    EXPECT_CHECKER_PASSES(dir);
  }
  {  // a torn tail is cut to whole records and the header count put right
    const std::string dir = fresh_dir(".torn");
    env.store_in(dir);
    // Header count 7 but ten records plus 17 stray bytes, 913 bytes in all. The store cuts to 896
    // (256 + 10*64) and takes count=10 from the length, not from the header; one append then gives
    // 960 bytes and count 11.
    write_store_file(dir + "/reqstat.bin", 4, series(1, 11), reqstat::kDefaultCap, 7, 17);
    ASSERT_EQ(file_size(dir + "/reqstat.bin"), 256u + 640 + 17);
    TestStore t;
    t.store.append(entry(11));
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], "reqstat: " + dir + "/reqstat.bin seq=4 count=10 cap=256MB\n");
    EXPECT_EQ(file_size(dir + "/reqstat.bin"), 896u + 64);
    const auto h = header_of(dir + "/reqstat.bin");
    EXPECT_EQ(h.count, 11u);
    EXPECT_EQ(h.last_ts, entry(11).ts_ms);
    EXPECT_CHECKER_PASSES(dir);
  }
  {  // header count lagging its records: times are taken from the records
    const std::string dir = fresh_dir(".lag");
    env.store_in(dir);
    auto recs = series(1, 4);
    write_store_file(dir + "/reqstat.bin", 1, {recs[0], recs[1]});
    {
      std::ofstream f(dir + "/reqstat.bin", std::ios::binary | std::ios::app);
      unsigned char rec[64];
      reqstat::encode_record(recs[2], rec);
      f.write(reinterpret_cast<const char*>(rec), 64);
    }
    TestStore t;
    t.store.flush_at_exit();  // nothing open yet: no effect
    t.store.append(entry(4));
    // Three records found by length plus the one appended make 4, although the header said 2.
    EXPECT_EQ(t.store.count(), 4u);
    EXPECT_CHECKER_PASSES(dir);
  }
  {  // a header cap below one record means the default; seq 1234567 names 7 digits
    const std::string dir = fresh_dir(".cap");
    env.store_in(dir);
    write_store_file(dir + "/reqstat.bin", 1234567, {}, 100);
    TestStore t;
    t.store.append(entry(1));
    EXPECT_EQ(t.store.cap(), reqstat::kDefaultCap);
    EXPECT_EQ(header_of(dir + "/reqstat.bin").cap, reqstat::kDefaultCap);
  }
  {
    const std::string dir = fresh_dir(".name");
    env.store_in(dir);
    write_store_file(dir + "/reqstat.bin", 1234567, {}, 320);  // room for one record
    TestStore t;
    t.store.append(entry(1));
    t.store.append(entry(2));
    // The cap of 320 holds one record, so the second append rotates, and the number is written
    // with all seven digits.
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[1], "reqstat: rotated -> reqstat-1234567.bin (1 records)\n");
    EXPECT_EQ(header_of(dir + "/reqstat.bin").seq, 1234568u);
    EXPECT_CHECKER_PASSES(dir);
  }
  {  // a bad magic is moved aside and the store starts after the highest rotated seq
    const std::string dir = fresh_dir(".corrupt");
    env.store_in(dir);
    write_store_file(dir + "/reqstat-000004.bin", 4, series(1, 2));
    std::ofstream(dir + "/reqstat.bin", std::ios::binary) << std::string(256, 'Z');
    TestStore t;
    t.store.append(entry(2));
    EXPECT_TRUE(t.store.is_open());
    EXPECT_EQ(header_of(dir + "/reqstat.bin").seq, 5u);
    int aside = 0;
    for (const auto& de : fs::directory_iterator(dir)) {
      const std::string n = de.path().filename().string();
      // "reqstat-corrupt-" is 16 characters and ".bin" is 4, so a length over 20 needs something
      // in between. The moved file must keep its bytes unchanged.
      if (n.starts_with("reqstat-corrupt-") && n.size() > 20 && n.substr(n.size() - 4) == ".bin") {
        ++aside;
        EXPECT_EQ(read_file(de.path().string()), std::string(256, 'Z'));
      }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_CHECKER_PASSES(dir);
  }
}

// Injects failures into the file operations.
struct FaultyIo : reqstat::FileIo {
  // Counters include calls that succeed. The failing write still writes half its bytes, so a torn
  // record or header lands on disk for the store to repair. resize and rename_new fail on every
  // call while their flag is set.
  int write_calls = 0, flush_calls = 0;
  int fail_write = -1;  // 1-based call number to fail (writes half first)
  int fail_flush = -1;
  bool fail_resize = false, fail_rename = false;
  bool write_at(std::fstream& f, uint64_t off, const void* p, size_t n) override {
    if (++write_calls == fail_write) {
      reqstat::FileIo::write_at(f, off, p, n / 2);
      return false;
    }
    return reqstat::FileIo::write_at(f, off, p, n);
  }
  bool flush(std::fstream& f) override {
    if (++flush_calls == fail_flush) return false;
    return reqstat::FileIo::flush(f);
  }
  bool resize(const std::string& path, uint64_t size) override {
    return !fail_resize && reqstat::FileIo::resize(path, size);
  }
  bool rename_new(const std::string& a, const std::string& b) override {
    return !fail_rename && reqstat::FileIo::rename_new(a, b);
  }
};

// A failed write, header write or flush leaves the file on the 64-byte grid
// with a header that matches it, and the next append succeeds.
TEST(ReqstatWriter, FailedWriteLeavesTheFileOnTheGrid) {
  struct Case {
    const char* what;
    int fail_write, fail_flush;
  } cases[] = {
      // calls: create header = write 1 / flush 1; append k: writes 2k, 2k+1, flush k+1
      {"record", 6, -1},
      {"header", 7, -1},
      {"flush", -1, 4},
  };
  int k = 0;
  for (const auto& c : cases) {
    EnvGuard env;
    const std::string dir = fresh_dir("." + std::to_string(k++));
    env.store_in(dir);
    FaultyIo io;
    io.fail_write = c.fail_write;
    io.fail_flush = c.fail_flush;
    TestStore t(&io);
    t.store.append(entry(1));
    t.store.append(entry(2));
    t.store.append(entry(3));  // fails
    EXPECT_TRUE(t.store.is_open()) << c.what;
    EXPECT_EQ(t.store.count(), 2u) << c.what;
    // Each case fails part of the third append, and the store must roll back to two records on
    // disk and in the header. The fourth append then becomes the third record.
    EXPECT_EQ(file_size(dir + "/reqstat.bin"), 256u + 2 * 64) << c.what;
    EXPECT_EQ(header_of(dir + "/reqstat.bin").count, 2u) << c.what;
    t.store.append(entry(4));
    EXPECT_EQ(t.store.count(), 3u) << c.what;
    EXPECT_EQ(header_of(dir + "/reqstat.bin").last_ts, entry(4).ts_ms) << c.what;
    EXPECT_CHECKER_PASSES(dir);
  }
}

TEST(ReqstatWriter, FailedRepairClosesTheStore) {
  EnvGuard env;
  const std::string dir = fresh_dir();
  env.store_in(dir);
  FaultyIo io;
  // Write 1 is the new header, so write 2 leaves 32 bytes of the first record. resize also fails,
  // so the torn tail cannot be cut and the store closes.
  io.fail_write = 2;  // the first record
  io.fail_resize = true;
  TestStore t(&io);
  t.store.append(entry(1));
  EXPECT_FALSE(t.store.is_open());
  t.store.append(entry(2));  // dropped, no throw
  EXPECT_FALSE(t.store.is_open());
  EXPECT_EQ(file_size(dir + "/reqstat.bin"), 256u + 32);
  // The next start cuts the torn record away.
  TestStore again;
  // A store without faults finds 288 bytes, cuts back to the header, and appends one record.
  again.store.append(entry(3));
  EXPECT_EQ(again.store.count(), 1u);
  EXPECT_EQ(file_size(dir + "/reqstat.bin"), 256u + 64);
  EXPECT_CHECKER_PASSES(dir);
}

// A name in the way of the rotation: keep appending, rotate once it is gone.
TEST(ReqstatWriter, RotationNeverReplacesAnExistingName) {
  EnvGuard env;
  const std::string dir = fresh_dir();
  env.store_in(dir, "0.01");
  // The header carries the 10485 cap, so 159 records fill the file. The directory under the
  // rotated name blocks every rename, and appends continue past the cap until entry 166 finds the
  // name free.
  write_store_file(dir + "/reqstat.bin", 1, {}, 10485);
  fs::create_directory(dir + "/reqstat-000001.bin");
  TestStore t;
  for (uint64_t i = 1; i <= 165; ++i) t.store.append(entry(i));
  EXPECT_EQ(t.store.seq(), 1u);
  EXPECT_EQ(t.store.count(), 165u);
  EXPECT_TRUE(fs::is_directory(dir + "/reqstat-000001.bin"));
  fs::remove(dir + "/reqstat-000001.bin");
  t.store.append(entry(166));
  EXPECT_EQ(t.store.seq(), 2u);
  EXPECT_EQ(t.store.count(), 1u);
  EXPECT_EQ(header_of(dir + "/reqstat-000001.bin").count, 165u);
  EXPECT_CHECKER_PASSES(dir);
}

TEST(ReqstatWriter, UnmovableCorruptFileIsLeftAlone) {
  EnvGuard env;
  const std::string dir = fresh_dir();
  env.store_in(dir);
  const std::string junk = "not a statistics file at all";
  std::ofstream(dir + "/reqstat.bin", std::ios::binary) << junk;
  FaultyIo io;
  io.fail_rename = true;
  TestStore t(&io);
  t.store.append(entry(1));
  EXPECT_FALSE(t.store.is_open());
  ASSERT_EQ(t.lines.size(), 1u);
  // Both the rename failure and the switch-off are reported in this single line.
  EXPECT_EQ(t.lines[0], "reqstat: cannot move corrupt " + dir + "/reqstat.bin aside; statistics off\n");
  EXPECT_EQ(read_file(dir + "/reqstat.bin"), junk);
  fs::remove_all(dir);  // deliberately bad; not for the checker
}

#ifndef _WIN32
// A FIFO as the current file would hold the header read: it is moved aside
// like a damaged file and a fresh one takes its place.
TEST(ReqstatWriter, FifoAsTheCurrentFileIsMovedAside) {
  EnvGuard env;
  const std::string dir = fresh_dir();
  env.store_in(dir);
  // The mkfifo call must succeed, or the test stops here. Afterwards, the one FIFO counted is the
  // moved-aside one. symlink_status keeps links from being followed.
  ASSERT_EQ(mkfifo((dir + "/reqstat.bin").c_str(), 0600), 0);
  TestStore t;
  t.store.append(entry(1));
  EXPECT_TRUE(t.store.is_open());
  EXPECT_TRUE(fs::is_regular_file(dir + "/reqstat.bin"));
  int fifos = 0;
  for (const auto& e : fs::directory_iterator(dir)) fifos += fs::is_fifo(e.symlink_status());
  EXPECT_EQ(fifos, 1);
  EXPECT_CHECKER_PASSES(dir);
}
#endif

TEST(ReqstatWriter, EmptyDirectorySettingMeansWorkingDirectory) {
  EnvGuard env;
  const fs::path home = fs::current_path();
  const std::string dir = fresh_dir();
  // fresh_dir returns a path relative to the start directory, so the current directory is restored
  // before the checker is queued. The inner block ends the store before that.
  fs::current_path(dir);
  env.store_in("");
  {
    TestStore t;
    t.store.append(entry(1));
    EXPECT_EQ(t.store.path(), "reqstat.bin");
    EXPECT_TRUE(fs::exists("reqstat.bin"));
    bool ok = false;
    // Store::path() gives the bare name, while list_files on data_dir() reports "./reqstat.bin".
    auto files = reqstat::list_files(reqstat::data_dir(), nullptr, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "./reqstat.bin");
    std::vector<QEntry> out;
    EXPECT_TRUE(reqstat::tail(5, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].req_seq, 1u);
  }
  fs::current_path(home);
  EXPECT_CHECKER_PASSES(dir);
}

// A directory setting below a regular file: every file call fails; the store
// goes off without throwing.
TEST(ReqstatWriter, UnusableDirectorySwitchesOffQuietly) {
  EnvGuard env;
  const std::string dir = fresh_dir();
  // "plain" is a regular file, so no directory can be made under it, and no log line is expected.
  std::ofstream(dir + "/plain") << "x";
  env.store_in(dir + "/plain/below");
  TestStore t;
  EXPECT_NO_THROW(t.store.append(entry(1)));
  EXPECT_FALSE(t.store.is_open());
  EXPECT_TRUE(t.lines.empty());
  fs::remove_all(dir);
}

}  // namespace
