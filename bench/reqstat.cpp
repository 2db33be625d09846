// Statistics store: append cost against file size, appends with 64 threads,
// tail(10) and a page of 20 over a full-size current file.
// Files go to ./reqstat_bench (about 300 MB, made once and reused).
#include "engine/reqstat.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "peak_rss.h"
#include "platform/env.h"

namespace fs = std::filesystem;

namespace {

// This path is relative to the working directory the benchmark is started from.
const std::string kRoot = "reqstat_bench";

// Timestamp and sequence number grow with i, so the records in each file are in time order. The
// other fields are constant.
reqstat::QEntry entry(uint64_t i) {
  reqstat::QEntry e;
  e.ts_ms = 1'700'000'000'000ull + i;
  e.req_seq = i;
  e.prompt_tokens = 1000;
  e.output_tokens = 200;
  e.flags = 1;
  return e;
}

// A store file of `records` records, written in 64 KiB blocks.
void make_file(const std::string& path, uint32_t seq, uint64_t records, uint64_t first) {
  // Reuse rests on size alone: a 256-byte header plus 64 bytes per record. For example, 4,000,000
  // records make 256,000,256 bytes.
  if (fs::exists(path) && fs::file_size(path) == 256 + 64 * records) return;
  reqstat::FileHeader h;
  h.seq = seq;
  h.count = records;
  h.first_ts = entry(first).ts_ms;
  h.last_ts = entry(first + records - 1).ts_ms;
  h.created = 1;
  h.cap = reqstat::kDefaultCap;
  unsigned char hdr[256];
  reqstat::encode_header(h, hdr);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(hdr), 256);
  // Each block holds 1024 records of 64 bytes, and the last write covers only the n records that
  // are left.
  std::vector<unsigned char> block(1024 * 64);
  for (uint64_t i = 0; i < records;) {
    uint64_t n = std::min<uint64_t>(1024, records - i);
    for (uint64_t k = 0; k < n; ++k) reqstat::encode_record(entry(first + i + k), block.data() + 64 * k);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(64 * n));
    i += n;
  }
}

// Ten rotated files of 1000 records and a current file of `current` records.
std::string make_dir(const std::string& name, uint64_t current) {
  const std::string dir = kRoot + "/" + name;
  fs::create_directories(dir);
  char buf[32];
  // The rotated files have sequence numbers 1 to 10 and cover records 0 to 9999. The current file
  // is 11 and starts at 10000, so timestamps run on without a gap.
  for (uint32_t s = 1; s <= 10; ++s) {
    std::snprintf(buf, sizeof buf, "/reqstat-%06u.bin", s);
    make_file(dir + buf, s, 1000, (s - 1) * 1000);
  }
  make_file(dir + "/reqstat.bin", 11, current, 10000);
  return dir;
}

const uint64_t kSizes[] = {1000, 400000, 4000000};

// The benchmark argument indexes kSizes: 0 is 1000, 1 is 400000 and 2 is 4000000 records.
std::string dir_for(int64_t i) { return make_dir("cur" + std::to_string(kSizes[i]), kSizes[i]); }

void BM_Tail10(benchmark::State& state) {
  const std::string dir = dir_for(state.range(0));
  // The store is found through this variable, so it is set before any call.
  platform::env_set("TAVRIN_REQSTAT_DIR", dir);
  std::vector<reqstat::QEntry> out;
  reqstat::ScanInfo info;
  for (auto _ : state) {
    reqstat::tail(10, &out, &info);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes processed counts the whole current file per call; records_read shows how many records
  // the scan actually read.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(dir + "/reqstat.bin")));
  state.counters["records_read"] = static_cast<double>(info.records);
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
}
BENCHMARK(BM_Tail10)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Page20(benchmark::State& state) {
  const std::string dir = dir_for(state.range(0));
  platform::env_set("TAVRIN_REQSTAT_DIR", dir);
  std::vector<reqstat::QEntry> out;
  uint64_t total = 0;
  for (auto _ : state) {
    reqstat::page(0, 20, &out, &total);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_Page20)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// One append (record, header, flush) on a file holding range(0) records.
void BM_Append(benchmark::State& state) {
  const std::string dir = kRoot + "/append" + std::to_string(state.range(0));
  // Each run starts from an empty directory. With a nonzero argument, it copies the
  // 4,000,000-record current file, about 256 MB.
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (state.range(0) > 0) fs::copy_file(dir_for(2) + "/reqstat.bin", dir + "/reqstat.bin");
  platform::env_set("TAVRIN_REQSTAT_DIR", dir);
  // This clears any size limit left in the environment, such as the one BM_Append64Threads sets.
  platform::env_unset("TAVRIN_REQSTAT_MAX_MB");
  static std::vector<reqstat::Store*> stores;  // kept: stores are never destroyed
  auto* store = new reqstat::Store();
  stores.push_back(store);
  store->log = [](const std::string&) {};
  uint64_t i = 0;
  // Indices start at 5,000,000, above the copied file's last index of 4,009,999, so timestamps
  // keep rising.
  for (auto _ : state) store->append(entry(5'000'000 + i++));
  state.counters["count_at_end"] = static_cast<double>(store->count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->Arg(0)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

reqstat::Store* shared_store = nullptr;
void BM_Append64Threads(benchmark::State& state) {
  // Only thread 0 builds the store. The library starts all threads' timing loops together, so the
  // store exists before any thread appends.
  if (state.thread_index() == 0) {
    const std::string dir = kRoot + "/threads";
    fs::remove_all(dir);
    platform::env_set("TAVRIN_REQSTAT_DIR", dir);
    // The 64 threads times 500 appends come to 32,000 records, about 2 MB, which passes this
    // limit.
    platform::env_set("TAVRIN_REQSTAT_MAX_MB", "1");
    shared_store = new reqstat::Store();
    shared_store->log = [](const std::string&) {};
  }
  // Shifting the thread index left by 32 gives each thread its own range of indices. Thread 3, for
  // example, starts at 12,884,901,888, so sequence numbers never collide.
  uint64_t i = static_cast<uint64_t>(state.thread_index()) << 32;
  for (auto _ : state) shared_store->append(entry(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append64Threads)->Threads(64)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
