/*
 * Keeps a log of request statistics in one binary file: a fixed header followed by fixed-size
 * records, each carrying its own CRC-16. Store opens the file lazily on the first append, recovers
 * a file whose header lags its records, and moves a damaged file aside. Each append writes the
 * record, then the updated header, and cuts the file back when a write fails. When the next record
 * would pass the byte cap, the file is renamed to a numbered archive and a fresh file starts with
 * the next sequence number. The free append and flush_at_exit forward to one process-wide Store.
 */
#include "engine/reqstat.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/no_destructor.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace reqstat {
namespace {

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// The readers mirror the put helpers: byte 0 is the least significant.
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Wall-clock milliseconds since the epoch, used for the creation time and the corrupt-file name.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Formats into a stack buffer first. Only output of 1024 bytes or more takes a second pass into
  // an exact-size string, restarting the va_list because the first pass consumed it.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // The extra byte is room for the terminator vsnprintf writes, which the resize below drops.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

FileIo& default_io() {
  static NoDestructor<FileIo> io;
  return *io;
}

}  // namespace

// ---- format ----------------------------------------------------------------

namespace {
struct CrcTable {
  uint16_t v[256];
  constexpr CrcTable() : v() {
    // Entry i is the register after shifting byte i through eight polynomial steps, so crc16
    // handles one byte per lookup; the table is built at compile time.
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b)
        c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrc;
}  // namespace

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
uint16_t crc16(const unsigned char* data, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kCrc.v[(crc >> 8) ^ data[i]]);
  return crc;
}

// Magic, version 1, header size and record size come first, and decode_header checks all four.
// Then come seq, count, the two timestamps, the creation time and the cap; the rest stays zero.
void encode_header(const FileHeader& h, unsigned char out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, "SQRG", 4);
  put16(out + 4, 1);
  put16(out + 6, kHeaderSize);
  put32(out + 8, kRecordSize);
  put32(out + 12, h.seq);
  put64(out + 16, h.count);
  put64(out + 24, h.first_ts);
  put64(out + 32, h.last_ts);
  put64(out + 40, h.created);
  put64(out + 48, h.cap);
}

// A file with any other magic, version, header size or record size is rejected, and open_store
// treats it as corrupt.
bool decode_header(const unsigned char in[kHeaderSize], FileHeader* h) {
  if (std::memcmp(in, "SQRG", 4) != 0 || get16(in + 4) != 1 || get16(in + 6) != kHeaderSize ||
      get32(in + 8) != kRecordSize)
    return false;
  h->seq = get32(in + 12);
  h->count = get64(in + 16);
  h->first_ts = get64(in + 24);
  h->last_ts = get64(in + 32);
  h->created = get64(in + 40);
  h->cap = get64(in + 48);
  return true;
}

// Timestamp and request sequence take 64 bits each, the ten 32-bit counters start at offset 16,
// and offset 56 holds a CRC over the first 56 bytes.
void encode_record(const QEntry& e, unsigned char out[kRecordSize]) {
  std::memset(out, 0, kRecordSize);
  put64(out + 0, e.ts_ms);
  put64(out + 8, e.req_seq);
  const uint32_t u32[] = {e.prompt_tokens, e.cached_tokens, e.output_tokens, e.proposed, e.commit,
                          e.rounds,        e.prefill_us,    e.decode_us,     e.ttft_us,  e.flags};
  for (size_t i = 0; i < 10; ++i) put32(out + 16 + 4 * i, u32[i]);
  put16(out + 56, crc16(out, 56));
}

// The CRC is not checked here; record_crc_ok does that separately.
QEntry decode_entry(const unsigned char* rec) {
  QEntry e;
  e.ts_ms = get64(rec);
  e.req_seq = get64(rec + 8);
  uint32_t* u32[] = {&e.prompt_tokens, &e.cached_tokens, &e.output_tokens, &e.proposed, &e.commit,
                     &e.rounds,        &e.prefill_us,    &e.decode_us,     &e.ttft_us,  &e.flags};
  for (size_t i = 0; i < 10; ++i) *u32[i] = get32(rec + 16 + 4 * i);
  return e;
}

bool record_crc_ok(const unsigned char* rec) { return crc16(rec, 56) == get16(rec + 56); }

// An empty dir means the current folder, so the bare name is used.
std::string join_path(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// ---- file operations -------------------------------------------------------

bool FileIo::write_at(std::fstream& f, uint64_t offset, const void* data, size_t n) {
  // clear() comes first because a failure or end-of-file flag left by an earlier call would make
  // the seek and write fail.
  f.clear();
  f.seekp(static_cast<std::streamoff>(offset));
  if (!f) return false;
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  return static_cast<bool>(f);
}

bool FileIo::flush(std::fstream& f) {
  f.flush();
  return static_cast<bool>(f);
}

// Refuses when the target exists, because fs::rename would replace it; the file in the way is kept
// and false is returned.
bool FileIo::rename_new(const std::string& from, const std::string& to) {
  std::error_code ec;
  // symlink_status: a dangling link in the way counts as existing too.
  if (fs::symlink_status(platform::narrow_path(to), ec).type() != fs::file_type::not_found) return false;
  fs::rename(platform::narrow_path(from), platform::narrow_path(to), ec);
  return !ec;
}

bool FileIo::resize(const std::string& path, uint64_t size) {
  std::error_code ec;
  fs::resize_file(platform::narrow_path(path), size, ec);
  return !ec;
}

// ---- settings --------------------------------------------------------------

double parse_max_mb(const std::string* text) {
  if (!text) return kDefaultMaxMb;
  const char* s = text->c_str();
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // The negated test also sends NaN to the default. "abc", "0" and "0.001" all give kDefaultMaxMb,
  // while "2.5" gives 2.5.
  if (end == s || !(v >= 0.01)) return kDefaultMaxMb;
  return v;
}

uint64_t cap_bytes(double mb) {
  const double bytes = mb * 1048576.0;
  // The constant is 2^64 as a double. At or above it, or for NaN, the cast would be undefined, so
  // the result saturates. Example: 0.5 MB gives 524288 bytes.
  if (!(bytes < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

FolderListing list_folder(const std::string& dir, const std::function<void(const std::string& name)>& fn) {
  const fs::path path = platform::narrow_path(dir.empty() ? "." : dir);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // missing means the path does not exist, unopened means it exists but cannot be listed, and
  // broken means listing stopped partway.
  if (ec || !fs::exists(st)) return FolderListing::missing;
  fs::directory_iterator it(path, ec);
  if (ec) return FolderListing::unopened;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name;
    try {
      // A name that cannot be converted to a narrow string throws, and that entry is skipped.
      name = it->path().filename().string();
    } catch (...) {
      continue;
    }
    fn(name);
  }
  return ec ? FolderListing::broken : FolderListing::listed;
}

uint32_t next_seq(const std::string& dir, bool* ok) {
  uint64_t best = 0;
  const FolderListing listing = list_folder(dir, [&best](const std::string& name) {
    if (!name.starts_with("reqstat-")) return;
    uint64_t v = 0;
    // The digits right after "reqstat-" are read; reqstat-corrupt-... files have none there and
    // are ignored.
    size_t i = 8, digits = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i, ++digits) {
      // Accumulation stops once v passes 2^32 - 1, so it cannot overflow yet still marks the name
      // as too large.
      if (v <= 4294967295ull) v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    // The 2^32 - 2 limit keeps best + 1 within uint32. Example: reqstat-000007.bin and
    // reqstat-000012.bin give 13.
    if (digits == 0 || v > 4294967294ull) return;
    if (v > best) best = v;
  });
  // A folder that is missing or cannot be opened counts as empty.
  if (ok) *ok = listing != FolderListing::broken;
  return listing == FolderListing::listed ? static_cast<uint32_t>(best + 1) : 1;
}

// ---- store -----------------------------------------------------------------

Store::Store(FileIo* io, bool register_exit_hook)
    : log([](const std::string& line) { std::fputs(line.c_str(), stderr); }),
      io_(io ? io : &default_io()),
      register_exit_hook_(register_exit_hook) {}

bool Store::is_open() const {
  MutexLock lock(mutex_);
  return file_ != nullptr;
}
uint32_t Store::seq() const {
  MutexLock lock(mutex_);
  return seq_;
}
uint64_t Store::count() const {
  MutexLock lock(mutex_);
  return count_;
}
uint64_t Store::cap() const {
  MutexLock lock(mutex_);
  return cap_;
}
std::string Store::path() const {
  MutexLock lock(mutex_);
  return path_;
}

// The members are read without locking because every caller already holds the mutex.
FileHeader Store::state() const {
  FileHeader h;
  h.seq = seq_;
  h.count = count_;
  h.first_ts = first_ts_;
  h.last_ts = last_ts_;
  h.created = created_;
  h.cap = cap_;
  return h;
}

void Store::close_file() { file_.reset(); }

// Reopens the existing file for reading and writing without truncating it.
bool Store::open_update() {
  auto f = std::make_unique<std::fstream>();
  f->rdbuf()->pubsetbuf(nullptr, 0);  // unbuffered: every write reaches the file and reports its failure
  f->open(platform::narrow_path(path_), std::ios::in | std::ios::out | std::ios::binary);
  if (!f->is_open()) return false;
  file_ = std::move(f);
  return true;
}

bool Store::write_header() {
  unsigned char hdr[kHeaderSize];
  encode_header(state(), hdr);
  return io_->write_at(*file_, 0, hdr, kHeaderSize) && io_->flush(*file_);
}

// After a failed write: cut the file back to its last whole record and put the
// header right; if that fails too the store goes off.
void Store::repair() {
  close_file();
  // count_ was not advanced by the failed append. Cutting back to count_ records drops any partial
  // record, and the header rewrite brings the count back in line.
  if (!io_->resize(path_, kHeaderSize + kRecordSize * count_)) return;
  if (!open_update()) return;
  if (!write_header()) close_file();
}

// Starts an empty file with sequence s, truncating whatever is at path_; on failure file_ stays
// null and the store is off.
bool Store::create_file(uint32_t s) {
  close_file();
  count_ = first_ts_ = last_ts_ = 0;
  created_ = now_ms();
  seq_ = s;
  auto f = std::make_unique<std::fstream>();
  f->rdbuf()->pubsetbuf(nullptr, 0);
  f->open(platform::narrow_path(path_), std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  if (!f->is_open()) return false;
  file_ = std::move(f);
  if (!write_header()) {
    close_file();
    return false;
  }
  return true;
}

void Store::append(const QEntry& e) {
  MutexLock lock(mutex_);
  try {
    append_locked(e);
  } catch (...) {
    close_file();  // an unexpected failure switches the store off
  }
}

void Store::append_locked(const QEntry& e) {
  // The open happens once, on the first append. If it fails, started_ stays set and every later
  // append returns at once.
  if (!started_) {
    started_ = true;
    open_store();
  }
  if (!file_) return;

  // Rotates when this record would push the file past cap_ bytes; count_ > 0 keeps at least one
  // record per file even when cap_ is tiny.
  if (count_ > 0 && count_ * kRecordSize + kHeaderSize + kRecordSize > cap_) rotate();
  if (!file_) return;

  unsigned char rec[kRecordSize];
  encode_record(e, rec);
  // The header is built on a copy, so the members change only after both writes and the flush
  // succeed.
  FileHeader next = state();
  next.count = count_ + 1;
  if (count_ == 0) next.first_ts = e.ts_ms;
  next.last_ts = e.ts_ms;
  unsigned char hdr[kHeaderSize];
  encode_header(next, hdr);
  // The record goes first and the header second. A stop between them leaves a header whose count
  // lags the records, which open_store detects and rewrites.
  if (io_->write_at(*file_, kHeaderSize + kRecordSize * count_, rec, kRecordSize) &&
      io_->write_at(*file_, 0, hdr, kHeaderSize) && io_->flush(*file_)) {
    count_ = next.count;
    first_ts_ = next.first_ts;
    last_ts_ = next.last_ts;
  } else {
    repair();
  }
}

void Store::open_store() {
  auto flag = platform::env_get("TAVRIN_REQSTAT");
  // Setting the variable to "0" keeps the store off for the whole process.
  if (flag && *flag == "0") return;
  dir_ = data_dir();
  auto mb_text = platform::env_get("TAVRIN_REQSTAT_MAX_MB");
  max_mb_ = parse_max_mb(mb_text ? &*mb_text : nullptr);
  // This cap applies to a new file; for an existing file, the cap in its header replaces it below.
  cap_ = cap_bytes(max_mb_);
  std::error_code ec;
  if (!dir_.empty()) fs::create_directories(platform::narrow_path(dir_), ec);
  path_ = join_path(dir_, "reqstat.bin");

  const bool exists = fs::exists(platform::narrow_path(path_), ec);
  if (ec) return;  // neither there nor known to be absent: stay off
  if (!exists) {
    bool ok = true;
    uint32_t s = next_seq(dir_, &ok);
    if (!ok || !create_file(s)) return;
  } else {
    // Anything but a regular file (a FIFO would hold the reads) is moved
    // aside like a damaged one.
    bool corrupt = !fs::is_regular_file(fs::status(platform::narrow_path(path_), ec)) || !open_update();
    FileHeader h;
    uint64_t size = 0;
    if (!corrupt) {
      unsigned char buf[kHeaderSize];
      file_->seekg(0);
      file_->read(reinterpret_cast<char*>(buf), kHeaderSize);
      // A short read or a header that decode_header rejects marks the file as corrupt.
      corrupt = file_->gcount() != static_cast<std::streamsize>(kHeaderSize) || !decode_header(buf, &h);
      file_->clear();
    }
    if (!corrupt) {
      size = fs::file_size(platform::narrow_path(path_), ec);
      corrupt = static_cast<bool>(ec);
    }
    if (corrupt) {
      close_file();
      // The aside name carries the current time in milliseconds, and rename_new will not overwrite
      // a file already there.
      const std::string aside = join_path(dir_, "reqstat-corrupt-" + std::to_string(now_ms()) + ".bin");
      if (!io_->rename_new(path_, aside)) {
        log(format("reqstat: cannot move corrupt %s aside; statistics off\n", path_.c_str()));
        return;
      }
      bool ok = true;
      uint32_t s = next_seq(dir_, &ok);
      if (!ok || !create_file(s)) return;
    } else {
      // Drops a trailing partial record: with a size of header plus 2.5 records, whole is header
      // plus 2 records.
      const uint64_t whole = kHeaderSize + (size - kHeaderSize) / kRecordSize * kRecordSize;
      if (whole != size) {
        close_file();
        if (!io_->resize(path_, whole) || !open_update()) return;
      }
      seq_ = h.seq;
      first_ts_ = h.first_ts;
      last_ts_ = h.last_ts;
      created_ = h.created;
      // A stored cap too small for even one record falls back to kDefaultCap.
      cap_ = h.cap < kHeaderSize + kRecordSize ? kDefaultCap : h.cap;
      count_ = (whole - kHeaderSize) / kRecordSize;
      if (h.count != count_) {
        // The header lags the records (a write cut short): take the times
        // from the records themselves so they describe the file again.
        first_ts_ = last_ts_ = 0;
        if (count_ > 0) {
          unsigned char ts[8];
          file_->seekg(kHeaderSize);
          if (file_->read(reinterpret_cast<char*>(ts), 8)) first_ts_ = get64(ts);
          file_->clear();
          // The first 8 bytes of the last record are its timestamp.
          file_->seekg(static_cast<std::streamoff>(kHeaderSize + kRecordSize * (count_ - 1)));
          if (file_->read(reinterpret_cast<char*>(ts), 8)) last_ts_ = get64(ts);
          file_->clear();
        }
        if (!write_header()) {
          close_file();
          return;
        }
      }
    }
  }
  if (!file_) return;
  log(format("reqstat: %s seq=%u count=%llu cap=%.0fMB\n", path_.c_str(), seq_, static_cast<unsigned long long>(count_),
             max_mb_));
  // The hook is registered at most once per store, and only when the store was built with
  // register_exit_hook.
  if (register_exit_hook_ && !exit_hook_set_) {
    exit_hook_set_ = true;
    // The hook calls the global store's flush_at_exit, not this object's.
    std::atexit([] { reqstat::flush_at_exit(); });
  }
}

void Store::rotate() {
  // The header is written before the rename so that the archived file is complete on its own.
  if (!write_header()) {
    repair();
    return;  // not rotated; the next append tries again
  }
  close_file();
  const std::string name = format("reqstat-%06u.bin", seq_);
  if (io_->rename_new(path_, join_path(dir_, name))) {
    log(format("reqstat: rotated -> %s (%llu records)\n", name.c_str(), static_cast<unsigned long long>(count_)));
    // The new file's sequence is one above the archive's. If it cannot be created, file_ stays
    // null and the store is off.
    create_file(seq_ + 1);
  } else {
    open_update();  // keep appending here; the next append tries again
  }
}

// Exceptions are swallowed because this runs from an atexit handler.
void Store::flush_at_exit() {
  MutexLock lock(mutex_);
  try {
    if (file_) write_header();
  } catch (...) {
  }
}

namespace {
Store& global_store() {
  // The store is never destroyed, so the exit hook it registers for itself still finds a live
  // store.
  static NoDestructor<Store> store(nullptr, true);
  return *store;
}
}  // namespace

void append(const QEntry& e) { global_store().append(e); }
void flush_at_exit() { global_store().flush_at_exit(); }

}  // namespace reqstat
