// The BPE merge table: (left id << 32 | right id) -> (rank << 32 | merged id),
// open addressing over flat arrays, so a look-up touches one or two cache
// lines instead of a bucket, a node and its chain. Most look-ups miss: they
// read only a 16-bit tag per slot (512 KB for the real table, about half a
// core's second-level cache), not the keys.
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
    if (cap > keys_.size()) rehash(cap);
  }

  // Adds the entry or replaces its value.
  void set(std::uint64_t key, std::uint64_t value) {
    if ((size_ + 1) * 4 > keys_.size() * 3) rehash(keys_.empty() ? 16 : keys_.size() * 2);
    const std::size_t i = slot_of(key);
    if (tags_[i] == kEmpty) {
      tags_[i] = tag_of(key);
      keys_[i] = key;
      ++size_;
    }
    values_[i] = value;
  }

  bool find(std::uint64_t key, std::uint64_t* value) const {
    if (size_ == 0) return false;
    const std::size_t i = slot_of(key);
    if (tags_[i] == kEmpty) return false;
    *value = values_[i];
    return true;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Same entries, whatever the order they were added in.
  bool operator==(const MergeTable& o) const {
    if (size_ != o.size_) return false;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      std::uint64_t v;
      if (tags_[i] != kEmpty && !(o.find(keys_[i], &v) && v == values_[i])) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint16_t kEmpty = 0;
  static std::uint16_t tag_of(std::uint64_t key) { return std::uint16_t(((key * 0xC2B2AE3D27D4EB4Full) >> 48) | 1); }

  // The slot holding `key`, or the empty one where it would go.
  std::size_t slot_of(std::uint64_t key) const {
    const std::size_t mask = keys_.size() - 1;
    const std::uint16_t tag = tag_of(key);
    std::size_t i = std::size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (tags_[i] != kEmpty && !(tags_[i] == tag && keys_[i] == key)) i = (i + 1) & mask;
    return i;
  }

  void rehash(std::size_t cap) {
    std::vector<std::uint16_t> old_tags(cap, kEmpty);
    std::vector<std::uint64_t> old_keys(cap), old_values(cap);
    old_tags.swap(tags_);
    old_keys.swap(keys_);
    old_values.swap(values_);
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_tags[i] == kEmpty) continue;
      const std::size_t j = slot_of(old_keys[i]);
      tags_[j] = old_tags[i];
      keys_[j] = old_keys[i];
      values_[j] = old_values[i];
    }
  }

  std::vector<std::uint16_t> tags_;
  std::vector<std::uint64_t> keys_, values_;
  std::size_t size_ = 0;
};
