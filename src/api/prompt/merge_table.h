// The BPE merge table: (left id << 32 | right id) -> (rank << 32 | merged id),
// open addressing in one flat array, so a look-up touches one or two cache
// lines instead of a bucket, a node and its chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class MergeTable {
 public:
  // Room for n entries without growing.
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap * 3 < n * 4) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }

  // Adds the entry or replaces its value.
  void set(std::uint64_t key, std::uint64_t value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    Slot& s = slots_[slot_of(key)];
    if (s.key == kEmpty) {
      s.key = key;
      ++size_;
    }
    s.value = value;
  }

  bool find(std::uint64_t key, std::uint64_t* value) const {
    if (size_ == 0) return false;
    const Slot& s = slots_[slot_of(key)];
    if (s.key == kEmpty) return false;
    *value = s.value;
    return true;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Same entries, whatever the order they were added in.
  bool operator==(const MergeTable& o) const {
    if (size_ != o.size_) return false;
    for (const Slot& s : slots_) {
      std::uint64_t v;
      if (s.key != kEmpty && !(o.find(s.key, &v) && v == s.value)) return false;
    }
    return true;
  }

 private:
  // Ids are below 2^24, so no key is all ones.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t(0);
  struct Slot {
    std::uint64_t key = kEmpty;
    std::uint64_t value = 0;
  };

  // The slot holding `key`, or the empty one where it would go.
  std::size_t slot_of(std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots_[i].key != key && slots_[i].key != kEmpty) i = (i + 1) & mask;
    return i;
  }

  void rehash(std::size_t cap) {
    std::vector<Slot> old(cap);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.key != kEmpty) slots_[slot_of(s.key)] = s;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};
