#pragma once
// Request statistics store: one 64-byte record per finished generation in
// append-only files ("reqstat.bin", rotated to "reqstat-NNNNNN.bin"), read
// back by the statistics routes. All integers on disk are little-endian.
//
// File: 256-byte header (magic "SQRG", u16 version 1, u16 header size 256,
// u32 record size 64, u32 seq, u64 count, first_ts, last_ts, created, cap,
// 200 zero bytes), then records: the 56 bytes of QEntry, a CRC-16/CCITT-FALSE
// of those bytes, six zero bytes.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "engine/token_cache.h"

namespace reqstat {

struct QEntry {
  uint64_t ts_ms = 0;    // when the record was made, ms since the Unix epoch
  uint64_t req_seq = 0;  // the generation's request number
  uint32_t prompt_tokens = 0;
  uint32_t cached_tokens = 0;
  uint32_t output_tokens = 0;
  uint32_t proposed = 0;
  uint32_t commit = 0;
  uint32_t rounds = 0;
  uint32_t prefill_us = 0;
  uint32_t decode_us = 0;
  uint32_t ttft_us = 0;
  uint32_t flags = 0;  // bits 0-3 finish code, 4-7 drafter, 8 images
};

// QEntry::flags: the finish code (bits 0-3), the drafter (bits 4-7), images (bit 8).
constexpr uint32_t kFinishStop = 1;
constexpr uint32_t kFinishLength = 2;
constexpr uint32_t kFinishCancel = 3;  // the client went away or the engine cancelled
constexpr uint32_t kFinishError = 4;   // named by the readers, never written
constexpr uint32_t kFinishMask = 0xF;
constexpr uint32_t kDrafterShift = 4;
constexpr uint32_t kDrafterMask = 0xF;
constexpr uint32_t kImagesFlag = 0x100;
static_assert(sizeof(QEntry) == 56, "QEntry is the record's first 56 bytes");

constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kRecordSize = 64;
constexpr uint64_t kDefaultCap = 268435456;
constexpr double kDefaultMaxMb = 256;

struct FileHeader {
  uint32_t seq = 0;
  uint64_t count = 0;
  uint64_t first_ts = 0;
  uint64_t last_ts = 0;
  uint64_t created = 0;
  uint64_t cap = 0;
};

uint16_t crc16(const unsigned char* data, size_t n);
void encode_header(const FileHeader& h, unsigned char out[kHeaderSize]);
// False unless magic, version, header size and record size are right.
bool decode_header(const unsigned char in[kHeaderSize], FileHeader* h);
void encode_record(const QEntry& e, unsigned char out[kRecordSize]);
QEntry decode_entry(const unsigned char* rec);
bool record_crc_ok(const unsigned char* rec);

// dir + "/" + name; just name when dir is empty.
std::string join_path(const std::string& dir, const std::string& name);

// How a look through the statistics folder went.
enum class FolderListing {
  listed,
  missing,   // no such folder (or its status cannot be read)
  unopened,  // there, but it cannot be opened
  broken,    // a step through it failed
};
// Hands the name of each entry of `dir` (empty: the working folder) to `fn`;
// a name that cannot be read as text is skipped. Every scan of the folder
// goes through here.
FolderListing list_folder(const std::string& dir, const std::function<void(const std::string& name)>& fn);

// ---- writer ----------------------------------------------------------------

// The file operations whose failures the store must survive; tests override
// them to inject short writes and failed renames.
class FileIo {
 public:
  virtual ~FileIo() = default;
  // Writes n bytes at `offset`; false on any failure.
  virtual bool write_at(std::fstream& f, uint64_t offset, const void* data, size_t n);
  virtual bool flush(std::fstream& f);
  // Moves `from` to `to`; false when anything named `to` exists already or
  // the move fails (it never replaces anything).
  virtual bool rename_new(const std::string& from, const std::string& to);
  // Cuts or extends a closed file.
  virtual bool resize(const std::string& path, uint64_t size);
};

// Next sequence number for a fresh current file: one more than the largest
// rotated-file number in `dir` (numbers above 4294967294 ignored), 1 when
// there is none. A directory that cannot be opened counts as empty; a
// failure while stepping through it clears *ok.
uint32_t next_seq(const std::string& dir, bool* ok = nullptr);

// The writer state. The process uses one (see append()); tests make their own.
class Store {
 public:
  // `io` defaults to the plain file operations; it must outlive the store.
  explicit Store(FileIo* io = nullptr, bool register_exit_hook = false);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records one entry; never throws. The first call reads the settings and
  // opens the store; a store that failed stays off.
  void append(const QEntry& e) EXCLUDES(mutex_);
  // Writes the header once more (the file stays open).
  void flush_at_exit() EXCLUDES(mutex_);

  // Log sink for the store's lines; stderr by default.
  std::function<void(const std::string&)> log;

  // Read-only views for tests.
  bool is_open() const;
  uint32_t seq() const;
  uint64_t count() const;
  uint64_t cap() const;
  std::string path() const;

 private:
  void append_locked(const QEntry& e) REQUIRES(mutex_);
  void open_store() REQUIRES(mutex_);
  void rotate() REQUIRES(mutex_);
  bool create_file(uint32_t s) REQUIRES(mutex_);
  bool open_update() REQUIRES(mutex_);
  bool write_header() REQUIRES(mutex_);
  void repair() REQUIRES(mutex_);
  void close_file() REQUIRES(mutex_);
  FileHeader state() const REQUIRES(mutex_);

  FileIo* io_;
  bool register_exit_hook_;
  // The store file and its header counts.
  mutable Mutex mutex_ ACQUIRED_AFTER(TokenCache::mutex);
  bool started_ GUARDED_BY(mutex_) = false;
  bool exit_hook_set_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<std::fstream> file_ GUARDED_BY(mutex_);
  uint64_t count_ GUARDED_BY(mutex_) = 0;
  uint64_t first_ts_ GUARDED_BY(mutex_) = 0;
  uint64_t last_ts_ GUARDED_BY(mutex_) = 0;
  uint64_t created_ GUARDED_BY(mutex_) = 0;
  uint64_t cap_ GUARDED_BY(mutex_) = kDefaultCap;
  uint32_t seq_ GUARDED_BY(mutex_) = 0;
  double max_mb_ GUARDED_BY(mutex_) = kDefaultMaxMb;
  std::string dir_ GUARDED_BY(mutex_);
  std::string path_ GUARDED_BY(mutex_);
};

// The process-wide store (created on first use, never destroyed).
void append(const QEntry& e);
void flush_at_exit();

// Settings helpers: TAVRIN_REQSTAT_MAX_MB as megabytes (256 when below 0.01
// or not a number) and as a cap in bytes.
double parse_max_mb(const std::string* text);
uint64_t cap_bytes(double mb);

// ---- readers ---------------------------------------------------------------

struct ScanInfo {
  uint32_t files_total = 0;    // store files listed (valid header)
  uint32_t files_scanned = 0;  // files, or stretches of files, whose records were read
  uint64_t records = 0;        // records handed on
  uint64_t bad_crc = 0;        // records read whose CRC did not match
};

struct FileInfo {
  std::string path;
  uint32_t seq = 0;
  bool current = false;  // the file is "reqstat.bin"
};

using EntryFn = std::function<bool(const QEntry&)>;

// TAVRIN_REQSTAT_DIR when it exists (even empty), else "data"; read per call.
std::string data_dir();

// Store files of `dir` with a valid header, by seq (a rotated file before
// "reqstat.bin" on a tie). *ok is false only when `dir` exists but cannot be
// enumerated. An empty dir means the working directory.
std::vector<FileInfo> list_files(const std::string& dir, ScanInfo* info, bool* ok);

// Reads `n` records from record index `first` on; hands each one with a good
// CRC and from_ms <= ts_ms <= to_ms to `fn` until it returns false.
void scan_file(const std::string& path, uint64_t first, uint64_t n, uint64_t from_ms, uint64_t to_ms, const EntryFn& fn,
               ScanInfo* info);

// The three queries: false (and "cannot enumerate <dir>") only when the
// directory cannot be listed. A missing directory holds no records.
bool scan_range(uint64_t from_ms, uint64_t to_ms, const EntryFn& fn, ScanInfo* info = nullptr,
                std::string* error = nullptr);
bool tail(uint32_t n, std::vector<QEntry>* out, ScanInfo* info = nullptr, std::string* error = nullptr);
bool page(uint64_t offset, uint32_t limit, std::vector<QEntry>* out, uint64_t* total = nullptr,
          ScanInfo* info = nullptr, std::string* error = nullptr);

}  // namespace reqstat
