// Readers of the statistics files: they take no lock and trust only what they
// can check (header, file size, each record's CRC).
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/reqstat.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace reqstat {
namespace {

// scan_file reads this many records per block, so its buffer is fixed at 1024 × 64 = 65536 bytes
// however many records are asked for.
constexpr uint64_t kBlockRecords = 1024;
// tail and page pass this as the upper time bound with 0 as the lower one, so no record is
// filtered out by time.
constexpr uint64_t kAllTime = UINT64_MAX;

// Looks at the name only, before the file is touched. 13 bytes is the 8-byte prefix, at least one
// digit and the 4-byte suffix, so "reqstat-.bin" fails and "reqstat-000042.bin" passes. The number
// of digits has no upper bound here.
bool rotated_name(const std::string& name) {
  // "reqstat-" digits ".bin", byte for byte
  if (name.size() < 13 || !name.starts_with("reqstat-") || !name.ends_with(".bin")) return false;
  for (size_t i = 8; i < name.size() - 4; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Only regular files (links followed) are opened: a FIFO or a device named
// like a store file could hold the open or the reads forever.
bool regular_file(const std::string& path) {
  std::error_code ec;
  // With the error_code overload, a status that cannot be read sets ec and gives a non-regular
  // type, so a path that has vanished counts as not regular instead of throwing.
  return fs::is_regular_file(fs::status(platform::narrow_path(path), ec));
}

// Records in a file by its size now; 0 when the size cannot be read.
uint64_t record_count(const std::string& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(platform::narrow_path(path), ec);
  // The division drops a partial record at the end: 256 + 3 × 64 + 10 = 458 bytes gives 3. Under
  // 320 bytes there is no whole record.
  if (ec || size < kHeaderSize + kRecordSize) return 0;
  return (size - kHeaderSize) / kRecordSize;
}

// Reads only the 8 little-endian bytes of ts_ms at the front of record `index`. The record's CRC
// is not checked here.
bool read_ts(std::ifstream& f, uint64_t index, uint64_t* ts) {
  unsigned char b[8];
  // An earlier read may have reached the end and set eof or fail, which would make this seek and
  // read fail as well.
  f.clear();
  f.seekg(static_cast<std::streamoff>(kHeaderSize + kRecordSize * index));
  if (!f.read(reinterpret_cast<char*>(b), 8)) return false;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  *ts = v;
  return true;
}

// data_dir() is read once, so the error names the same folder that was listed.
bool listed(std::vector<FileInfo>* files, ScanInfo* info, std::string* error) {
  const std::string dir = data_dir();
  bool ok = true;
  *files = list_files(dir, info, &ok);
  if (!ok && error) *error = "cannot enumerate " + dir;
  return ok;
}

// The newest `cap` records handed to push(), oldest first.
class Ring {
 public:
  // `cap` must be at least 1, because a full ring indexes buf_[head_] and takes % cap_. tail never
  // builds a smaller ring.
  explicit Ring(size_t cap) {
    buf_.reserve(cap);
    cap_ = cap;
  }
  void push(const QEntry& e) {
    if (buf_.size() < cap_) {
      buf_.push_back(e);
    } else {
      // When the ring is full, head_ points at the oldest record, which is overwritten. With cap
      // 3, pushing a, b, c, d leaves [d, b, c] with head_ 1.
      buf_[head_] = e;
      head_ = (head_ + 1) % cap_;
    }
  }
  void drain_to(std::vector<QEntry>* out) const {
    // Starts at head_, which is the oldest record once the ring has wrapped and 0 before that. The
    // example above drains b, c, d.
    for (size_t i = 0; i < buf_.size(); ++i) out->push_back(buf_[(head_ + i) % buf_.size()]);
  }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<QEntry> buf_;
  size_t cap_ = 0, head_ = 0;
};

}  // namespace

std::string data_dir() {
  auto v = platform::env_get("TAVRIN_REQSTAT_DIR");
  return v ? *v : "data";
}

std::vector<FileInfo> list_files(const std::string& dir_in, ScanInfo* info, bool* ok) {
  std::vector<FileInfo> files;
  const std::string dir = dir_in.empty() ? "." : dir_in;
  const FolderListing listing = list_folder(dir, [&](const std::string& name) {
    const bool current = name == "reqstat.bin";
    if (!current && !rotated_name(name)) return;
    FileInfo fi;
    fi.path = join_path(dir, name);
    fi.current = current;
    if (!regular_file(fi.path)) return;
    std::ifstream f(platform::narrow_path(fi.path), std::ios::binary);
    if (!f.is_open()) return;
    unsigned char buf[kHeaderSize];
    FileHeader h;
    // seq comes from the header, not from the file name. A short or invalid header drops the file
    // from every query.
    if (!f.read(reinterpret_cast<char*>(buf), kHeaderSize) || !decode_header(buf, &h)) return;
    fi.seq = h.seq;
    files.push_back(std::move(fi));
  });
  *ok = listing == FolderListing::listed || listing == FolderListing::missing;
  if (listing != FolderListing::listed) return {};
  std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.seq != b.seq) return a.seq < b.seq;
    // On equal seq the current file sorts last, so readers treat it as the newest.
    return !a.current && b.current;
  });
  if (info) info->files_total = static_cast<uint32_t>(files.size());
  return files;
}

void scan_file(const std::string& path, uint64_t first, uint64_t n, uint64_t from_ms, uint64_t to_ms, const EntryFn& fn,
               ScanInfo* info) {
  if (!regular_file(path)) return;
  std::ifstream f(platform::narrow_path(path), std::ios::binary);
  if (!f.is_open()) return;
  f.seekg(static_cast<std::streamoff>(kHeaderSize + kRecordSize * first));
  if (!f) return;
  std::vector<unsigned char> buf(kBlockRecords * kRecordSize);
  uint64_t remaining = n;
  while (remaining > 0) {
    const uint64_t want = std::min(kBlockRecords, remaining);
    f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(want * kRecordSize));
    // gcount counts bytes, so a torn record at the end is not counted. A block shorter than asked
    // means the file ended, and the loop stops after it.
    const uint64_t got = static_cast<uint64_t>(f.gcount()) / kRecordSize;
    for (uint64_t k = 0; k < got; ++k) {
      const unsigned char* rec = buf.data() + k * kRecordSize;
      // Records with a bad CRC are counted and skipped but still use up part of `n`, so fewer than
      // n records can reach fn.
      if (!record_crc_ok(rec)) {
        if (info) ++info->bad_crc;
        continue;
      }
      const QEntry e = decode_entry(rec);
      if (e.ts_ms < from_ms || e.ts_ms > to_ms) continue;
      // A record is counted before fn sees it, so the one on which fn asks to stop is counted too.
      // Records outside the time range are never counted.
      if (info) ++info->records;
      if (!fn(e)) return;
    }
    remaining -= want;
    if (got < want) break;
  }
}

bool scan_range(uint64_t from_ms, uint64_t to_ms, const EntryFn& fn, ScanInfo* info, std::string* error) {
  if (info) *info = ScanInfo{};
  std::vector<FileInfo> files;
  if (!listed(&files, info, error)) return false;
  for (const auto& fi : files) {
    // The count comes from the file's size at this moment, so records appended while the scan runs
    // are not read.
    const uint64_t n = record_count(fi.path);
    if (n == 0) continue;
    if (!regular_file(fi.path)) continue;
    {
      std::ifstream f(platform::narrow_path(fi.path), std::ios::binary);
      if (!f.is_open()) continue;
      uint64_t first = 0, last = 0;
      // The file is skipped only when both timestamps were read and the whole span lies outside
      // the range. If either read fails, the file is scanned in full.
      if (read_ts(f, 0, &first) && read_ts(f, n - 1, &last) && (last < from_ms || first > to_ms)) continue;
    }
    if (info) ++info->files_scanned;
    scan_file(fi.path, 0, n, from_ms, to_ms, fn, info);
  }
  return true;
}

bool tail(uint32_t n, std::vector<QEntry>* out, ScanInfo* info, std::string* error) {
  if (info) *info = ScanInfo{};
  out->clear();
  // n == 0 returns at once without listing the folder, so it never reports an error.
  if (n == 0) return true;
  std::vector<FileInfo> files;
  if (!listed(&files, info, error)) return false;
  // Newest file first; each keeps only as many of its newest records as are
  // still missing, so memory stays at n records whatever the file sizes.
  std::vector<std::vector<QEntry>> batches;
  uint64_t collected = 0;
  for (auto it = files.rbegin(); it != files.rend() && collected < n; ++it) {
    const uint64_t count = record_count(it->path);
    if (count == 0) continue;
    if (info) ++info->files_scanned;
    // The ring holds what is still missing, capped by the file's count, so it is at least 1. With
    // n 5, a newest file of 3 records gets a ring of 3, and an older file of 10 gets a ring of 2
    // that keeps its last two. Bad-CRC records leave a batch short, and the next older file is
    // then asked for the difference.
    Ring ring(static_cast<size_t>(std::min<uint64_t>(n - collected, count)));
    scan_file(
        it->path, 0, count, 0, kAllTime,
        [&](const QEntry& e) {
          ring.push(e);
          return true;
        },
        info);
    std::vector<QEntry> batch;
    ring.drain_to(&batch);
    collected += batch.size();
    batches.push_back(std::move(batch));
  }
  // Batches were gathered newest file first, so walking them backwards gives oldest-first output.
  // In the example, the older file's 2 records come before the newer file's 3.
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) out->insert(out->end(), it->begin(), it->end());
  return true;
}

bool page(uint64_t offset, uint32_t limit, std::vector<QEntry>* out, uint64_t* total_out, ScanInfo* info,
          std::string* error) {
  if (info) *info = ScanInfo{};
  out->clear();
  std::vector<FileInfo> files;
  if (!listed(&files, info, error)) return false;
  struct Numbered {
    const FileInfo* file;
    uint64_t first, count;
  };
  std::vector<Numbered> numbered;
  uint64_t total = 0;
  for (const auto& fi : files) {
    const uint64_t count = record_count(fi.path);
    if (count == 0) continue;
    // Each file with whole records gets the global index range [first, first + count), numbered
    // oldest first.
    numbered.push_back({&fi, total, count});
    total += count;
  }
  if (total_out) *total_out = total;
  if (limit == 0 || offset >= total) return true;
  const uint64_t end = total - offset;
  // The page is [begin, end) counted from the oldest record, while `offset` counts back from the
  // newest. For example, total 100, offset 10 and limit 20 give end 90 and begin 70.
  const uint64_t begin = end > limit ? end - limit : 0;
  for (const auto& nf : numbered) {
    if (nf.first >= end || nf.first + nf.count <= begin) continue;
    const uint64_t skip = begin > nf.first ? begin - nf.first : 0;
    // A file starting at 60 with 25 records gets skip 10 and take min(90 - 60 - 10, 15) = 15,
    // which is records 70..84. The next file, starting at 85, takes min(5, 30) = 5.
    const uint64_t take = std::min(end - nf.first - skip, nf.count - skip);
    if (info) ++info->files_scanned;
    // Bad-CRC records inside the window are dropped, so `out` can be shorter than the window while
    // *total still counts them.
    scan_file(
        nf.file->path, skip, take, 0, kAllTime,
        [&](const QEntry& e) {
          out->push_back(e);
          return true;
        },
        info);
  }
  return true;
}

}  // namespace reqstat
