// Statistics and file-listing routes: the summary against a bare scan_range
// over 1,000,000 and 10,000,000 records in 100 files, the peak memory of the
// summary and of a tail of 1000 over one full 256 MB file (each measured in a
// fresh process), and listing directories of 1,000 and 10,000 entries.
// Stores are written with the seeder's writer into ./reqstat_routes_bench
// (about 1.2 GB, made once and reused).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/reqstat.h"
#include "ops/routes_files.h"
#include "ops/routes_reqstat.h"
#include "ops/service_conf.h"
#include "peak_rss.h"
#include "platform/env.h"
#include "support/reqstat_records.h"

namespace fs = std::filesystem;

namespace {

const std::string kRoot = "reqstat_routes_bench";
constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kStart = 1'704'067'200'000;  // 2024-01-01 UTC

// `records` records spread evenly over 100 days, `per_file` to a file (0: the
// default cap); every record has a first-token time.
std::string seeded(const std::string& name, uint64_t records, uint64_t per_file) {
  const std::string dir = kRoot + "/" + name;
  if (fs::exists(dir + ".done")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  char mb[64] = "";
  const uint64_t cap = reqstat::kHeaderSize + reqstat::kRecordSize * per_file + 32;
  if (per_file) std::snprintf(mb, sizeof mb, "%.9f", cap / 1048576.0);
  {
    reqstat_test::StoreWriter w(dir, mb);
    for (uint64_t i = 0; i < records; ++i) {
      reqstat::QEntry e;
      e.ts_ms = kStart + i * (100 * kDay / records);
      e.req_seq = i;
      e.prompt_tokens = 1000;
      e.cached_tokens = 200;
      e.output_tokens = 100;
      e.prefill_us = 50000;
      e.decode_us = 900000;
      e.ttft_us = 1 + static_cast<uint32_t>((i * 7919) % 100000);
      e.proposed = 8, e.commit = 5, e.rounds = 2;
      e.flags = 1 + static_cast<uint32_t>(i % 3) + (static_cast<uint32_t>(i % 5) << 4);
      w.append(e);
    }
    if (!w.ok()) std::fprintf(stderr, "cannot write %s\n", dir.c_str());
  }
  std::ofstream(dir + ".done") << "";
  return dir;
}

std::string store_of(int64_t millions) {
  return millions == 1 ? seeded("m1", 1'000'000, 10'000) : seeded("m10", 10'000'000, 100'000);
}

// One full current file of the default cap (268,435,456 bytes).
std::string full_file_store() { return seeded("full", (reqstat::kDefaultCap - reqstat::kHeaderSize) / 64, 0); }

http::Response call(http::Handler h, const std::string& query) {
  http::Request req;
  req.query = query;
  http::Response res;
  h(req, &res, nullptr);
  return res;
}

void BM_SummaryRoute(benchmark::State& state) {
  platform::env_set("TAVRIN_REQSTAT_DIR", store_of(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = call(handle_reqstat_summary, "").body.size();
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SummaryRoute)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ScanRangeEmptyCallback(benchmark::State& state) {
  platform::env_set("TAVRIN_REQSTAT_DIR", store_of(state.range(0)));
  reqstat::ScanInfo info;
  for (auto _ : state)
    reqstat::scan_range(
        0, UINT64_MAX, [](const reqstat::QEntry&) { return true; }, &info);
  state.counters["records"] = static_cast<double>(info.records);
  state.counters["files"] = static_cast<double>(info.files_scanned);
}
BENCHMARK(BM_ScanRangeEmptyCallback)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Growth of the peak resident size of a fresh process over one request.
double peak_growth_kb(const std::string& route, const std::string& dir) {
  const std::string cmd = fs::read_symlink("/proc/self/exe").string() + " --peak " + route + " '" + dir + "'";
  FILE* p = popen(cmd.c_str(), "r");
  long kb = -1;
  if (p) {
    if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
    pclose(p);
  }
  return static_cast<double>(kb);
}

void BM_SummaryPeakMemory(benchmark::State& state) {
  const std::string dir = store_of(state.range(0));
  double kb = 0;
  for (auto _ : state) kb = peak_growth_kb("summary", dir);
  state.counters["rss_growth_kb"] = kb;
  state.counters["samples"] = static_cast<double>(state.range(0)) * 1e6;
}
BENCHMARK(BM_SummaryPeakMemory)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Tail1000PeakMemory(benchmark::State& state) {
  const std::string dir = full_file_store();
  double kb = 0;
  for (auto _ : state) kb = peak_growth_kb("tail", dir);
  state.counters["rss_growth_kb"] = kb;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir + "/reqstat.bin"));
}
BENCHMARK(BM_Tail1000PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A workspace whose root holds `n` files.
std::string listing_dir(int64_t n) {
  const std::string dir = kRoot + "/list" + std::to_string(n);
  if (fs::exists(dir + ".done")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int64_t i = 0; i < n; ++i) std::ofstream(dir + "/weights-" + std::to_string(i * 7919 % n) + ".bin") << "x";
  std::ofstream(dir + ".done") << "";
  return dir;
}

void BM_ListDirectory(benchmark::State& state) {
  workspace_root = listing_dir(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) bytes = call(handle_admin_files, "").body.size();
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListDirectory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The file-system reads alone that the listing makes per entry.
void BM_ListDirectoryReadsOnly(benchmark::State& state) {
  const std::string dir = listing_dir(state.range(0));
  int64_t sum = 0;
  for (auto _ : state) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      sum += fs::last_write_time(e.path(), ec).time_since_epoch().count();
      if (!e.is_directory(ec) && e.is_regular_file(ec)) sum += static_cast<int64_t>(fs::file_size(e.path(), ec));
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ListDirectoryReadsOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Child side of peak_growth_kb: prints the growth in kB.
int peak_child(const std::string& route, const std::string& dir) {
  platform::env_set("TAVRIN_REQSTAT_DIR", dir);
  const long before = peak_rss_kb();
  const http::Response res =
      call(route == "tail" ? handle_reqstat_tail : handle_reqstat_summary, route == "tail" ? "n=1000" : "");
  std::printf("%ld\n", peak_rss_kb() - before);
  return res.status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak") return peak_child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
