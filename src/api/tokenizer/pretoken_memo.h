// Pre-tokens already merged in one encode call and where their pieces are:
// open addressing over one flat array, the keys in one byte buffer, so a
// look-up touches one slot and one key instead of a bucket, a node and a
// separately allocated string.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class PretokenMemo {
 public:
  struct Entry {
    std::uint64_t hash;
    std::uint32_t key_at, key_len;
    std::uint32_t pieces_at, count;
    std::uint32_t generation;  // the entry is empty unless it equals the memo's
  };

  static std::uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // The entry of `key` (whose hash_of is `hash`), or nullptr.
  const Entry* find(std::string_view key, std::uint64_t hash) const {
    if (size_ == 0) return nullptr;
    const Entry& e = slots_[slot_of(key, hash)];
    return e.generation == generation_ ? &e : nullptr;
  }

  // Adds a key that find did not find.
  void add(std::string_view key, std::uint64_t hash, std::uint32_t pieces_at, std::uint32_t count) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    slots_[slot_of(key, hash)] =
        Entry{hash, std::uint32_t(keys_.size()), std::uint32_t(key.size()), pieces_at, count, generation_};
    keys_.append(key);
    ++size_;
  }

  // Forgets every entry in O(1) (the slots stay for the next call).
  void clear() {
    keys_.clear();
    size_ = 0;
    if (++generation_ == 0) {  // wrapped: old generations could match again
      for (Entry& e : slots_) e.generation = 0;
      generation_ = 1;
    }
  }

  // Room for `entries` keys of `key_bytes` in all, the pages written now.
  void reserve(std::size_t entries, std::size_t key_bytes) {
    while (slots_.size() < entries * 2) grow();
    keys_.resize(std::max(keys_.capacity(), key_bytes));
    keys_.clear();
  }

  std::size_t capacity_bytes() const { return slots_.capacity() * sizeof(Entry) + keys_.capacity(); }

 private:
  std::size_t slot_of(std::string_view key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::size_t(hash) & mask;; i = (i + 1) & mask) {
      const Entry& e = slots_[i];
      if (e.generation != generation_) return i;
      if (e.hash == hash && e.key_len == key.size() &&
          std::memcmp(keys_.data() + e.key_at, key.data(), key.size()) == 0)
        return i;
    }
  }

  void grow() {
    std::vector<Entry> old(slots_.empty() ? 1024 : slots_.size() * 2, Entry{0, 0, 0, 0, 0, 0});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Entry& e : old) {
      if (e.generation != generation_) continue;
      std::size_t i = std::size_t(e.hash) & mask;
      while (slots_[i].generation == generation_) i = (i + 1) & mask;
      slots_[i] = e;
    }
  }

  std::vector<Entry> slots_;
  std::string keys_;
  std::size_t size_ = 0;
  std::uint32_t generation_ = 1;
};
