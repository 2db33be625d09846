// The stages of Tokenizer::encode_with_offsets, exposed for tests and the
// benchmark: UTF-8 repair with NFC and source offsets, pre-token cuts, and
// the BPE merge loop (a near-linear form and the literal step-by-step form).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace encode_stages {

// Text bytes from `at` up to the next run's `at` came from the input bytes
// src, src + 1, ... (linear) or all from src.
struct SourceRun {
  std::uint32_t at;
  std::uint32_t src;
  bool linear;
};

// A segment after UTF-8 repair and NFC: the text and where its bytes came
// from, as runs (text that NFC leaves as it is is one run however long).
// Segments are below 4 GiB (request bodies are far smaller).
struct Normalized {
  std::string text;
  std::vector<SourceRun> runs;

  // Offset from the segment start of the input byte that text byte i came from.
  std::uint32_t source(std::size_t i) const {
    std::size_t run = runs.size() - 1;
    return source(i, &run);
  }
  // The same, starting from the run *run found for an earlier byte (and
  // updating it): bytes asked for in order cost O(1) each.
  std::uint32_t source(std::size_t i, std::size_t* run) const {
    if (runs[*run].at > i)
      *run = std::size_t(std::upper_bound(runs.begin(), runs.end(), i,
                                          [](std::size_t x, const SourceRun& r) { return x < r.at; }) -
                         runs.begin()) -
             1;
    while (*run + 1 < runs.size() && runs[*run + 1].at <= i) ++*run;
    const SourceRun& r = runs[*run];
    return r.linear ? r.src + std::uint32_t(i - r.at) : r.src;
  }
  // Records that text byte `at` (the next one) came from input byte `src`.
  void add_source(std::uint32_t at, std::uint32_t src) {
    if (!runs.empty()) {
      SourceRun& r = runs.back();
      if (at - r.at == 1 && src == r.src) {
        r.linear = false;
        return;
      }
      if (r.linear ? src == r.src + (at - r.at) : src == r.src) return;
    }
    runs.push_back(SourceRun{at, src, true});
  }
};

// Decodes input[begin, end) (bad bytes become U+FFFD, one per byte), applies
// NFC and fills *out.
void normalize(std::string_view input, std::uint64_t begin, std::uint64_t end, Normalized* out);

// NFC of a text (invalid bytes repaired as above).
std::string nfc(std::string_view text);

// A pre-token as a byte range of the normalised text.
struct Cut {
  std::uint32_t begin;
  std::uint32_t end;
};

// Cuts valid UTF-8 text (below 4 GiB) into pre-tokens; appends them to *out
// in order.
void pretokenize(std::string_view text, std::vector<Cut>* out);
// The same from byte `from` (a cut boundary), stopping after `max_cuts`
// cuts; returns where it stopped (text.size() at the end).
std::size_t pretokenize(std::string_view text, std::size_t from, std::size_t max_cuts, std::vector<Cut>* out);

// One BPE symbol: its id and the byte range of the pre-token it covers.
struct Piece {
  std::int32_t id;
  std::uint32_t begin;
  std::uint32_t end;
};

// Lookup(key, &value) -> bool: key = (left id << 32) | right id,
// value = (rank << 32) | merged id.
inline std::uint64_t merge_key(const Piece& a, const Piece& b) {
  return (std::uint64_t(std::uint32_t(a.id)) << 32) | std::uint32_t(b.id);
}

// The merge loop as literally stated: each step rescans the sequence for the
// lowest rank, then merges every non-overlapping occurrence of that pair in
// one pass from the left. Quadratic; kept as the reference for bpe_merge.
template <class Lookup>
void bpe_literal(std::vector<Piece>* seq, Lookup lookup) {
  std::vector<Piece>& s = *seq;
  std::vector<Piece> next;
  while (s.size() >= 2) {
    bool found = false;
    std::uint32_t best = 0;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      std::uint64_t v;
      if (lookup(merge_key(s[i], s[i + 1]), &v)) {
        std::uint32_t r = std::uint32_t(v >> 32);
        if (!found || r < best) {
          best = r;
          found = true;
        }
      }
    }
    if (!found) break;
    next.clear();
    std::size_t i = 0;
    while (i < s.size()) {
      std::uint64_t v;
      if (i + 1 < s.size() && lookup(merge_key(s[i], s[i + 1]), &v) && std::uint32_t(v >> 32) == best) {
        next.push_back(Piece{std::int32_t(std::uint32_t(v)), s[i].begin, s[i + 1].end});
        i += 2;
      } else {
        next.push_back(s[i]);
        i += 1;
      }
    }
    s.swap(next);
  }
}

// A min-heap of 64-bit keys with eight children per node: a node's children
// share one cache line, so a large heap costs few cache misses per operation.
class KeyHeap {
 public:
  void clear() { v_.clear(); }
  bool empty() const { return v_.empty(); }
  std::uint64_t top() const { return v_[0]; }
  void reserve(std::size_t n) { v_.reserve(n); }
  // Adds keys without ordering them; call heapify before any other use.
  void append(std::uint64_t k) { v_.push_back(k); }
  void heapify() {
    if (v_.size() < 2) return;
    for (std::size_t i = (v_.size() - 2) / 8 + 1; i-- > 0;) down(i);
  }
  void push(std::uint64_t k) {
    std::size_t i = v_.size();
    v_.push_back(k);
    while (i > 0) {
      const std::size_t p = (i - 1) / 8;
      if (v_[p] <= k) break;
      v_[i] = v_[p];
      i = p;
    }
    v_[i] = k;
  }
  std::uint64_t pop() {
    const std::uint64_t k = v_[0];
    v_[0] = v_.back();
    v_.pop_back();
    if (!v_.empty()) down(0);
    return k;
  }

 private:
  void down(std::size_t i) {
    const std::size_t n = v_.size();
    const std::uint64_t k = v_[i];
    for (;;) {
      const std::size_t c = i * 8 + 1;
      if (c >= n) break;
      const std::size_t e = c + 8 < n ? c + 8 : n;
      std::size_t m = c;
      for (std::size_t j = c + 1; j < e; ++j)
        if (v_[j] < v_[m]) m = j;
      if (v_[m] >= k) break;
      v_[i] = v_[m];
      i = m;
    }
    v_[i] = k;
  }
  std::vector<std::uint64_t> v_;
};

// A monotone min-queue of 64-bit keys (radix heap): every key pushed must be
// at least the last key taken. Keys sit in buckets by the highest bit in
// which they differ from the last key taken, so the work is sweeps over
// short arrays rather than jumps through a large tree.
class RadixQueue {
 public:
  void clear() {
    for (auto& b : b_) b.clear();
    last_ = 0;
    size_ = 0;
  }
  bool empty() const { return size_ == 0; }
  std::uint64_t last() const { return last_; }
  void push(std::uint64_t k) {
    b_[bucket(k, last_)].push_back(k);
    ++size_;
  }
  std::uint64_t top() {
    if (b_[0].empty()) {
      std::size_t i = 1;
      while (b_[i].empty()) ++i;
      const std::uint64_t m = *std::min_element(b_[i].begin(), b_[i].end());
      last_ = m;
      for (std::uint64_t k : b_[i]) b_[bucket(k, m)].push_back(k);
      b_[i].clear();
    }
    return b_[0].back();
  }
  std::uint64_t pop() {
    const std::uint64_t k = top();
    b_[0].pop_back();
    --size_;
    return k;
  }

 private:
  static std::size_t bucket(std::uint64_t k, std::uint64_t last) {
    return k == last ? 0 : 64 - std::size_t(std::countl_zero(k ^ last));
  }
  std::vector<std::uint64_t> b_[65];
  std::uint64_t last_ = 0;
  std::size_t size_ = 0;
};

// Scratch space for bpe_merge, reused across pre-tokens of one call.
struct BpeWork {
  struct Node {
    std::int32_t id;
    std::uint32_t prev, next;
    std::uint32_t rank;   // of the pair this node starts, if `merged` >= 0
    std::int32_t merged;  // id the pair merges into, -1 when there is none
  };
  std::vector<Node> nodes;
  // Pending pairs as (rank << 32) | position: keys not below the last one
  // taken go to `queue`; a merge table can make a pair rank below the merge
  // that created it, and such keys go to `behind`. Under 128 pieces every
  // key goes to `behind` (a small heap costs less than the queue's buckets).
  RadixQueue queue;
  KeyHeap behind;
  std::vector<std::uint32_t> step, merged;
};

constexpr std::uint64_t kNoPair = ~std::uint64_t(0);
// Sequences up to this many pieces are merged by rescanning passes.
constexpr std::size_t kShortPieces = 16;

// Same result as bpe_literal without its rescans. Short sequences keep the
// literal passes but look each pair up once; long ones use a linked list and
// a min-heap of (rank, position), so a step costs only what it merges. A
// step takes every pair of the lowest rank present when it starts; pairs it
// creates go to the heap and wait for later steps.
template <class Lookup>
void bpe_merge(std::vector<Piece>* seq, Lookup lookup, BpeWork* w) {
  std::vector<Piece>& s = *seq;
  const std::size_t n = s.size();
  if (n < 2) return;
  auto pair_value = [&](const Piece& a, const Piece& b) {
    std::uint64_t v;
    return lookup(merge_key(a, b), &v) ? v : kNoPair;
  };
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  if (n <= kShortPieces) {
    // In place: vals[i] is the pair at i; from[i] the old index of an
    // untouched piece, kFresh for a merged one.
    constexpr std::uint8_t kFresh = 0xFF;
    static_assert(kShortPieces < kFresh);
    std::uint64_t vals[kShortPieces];
    std::uint8_t from[kShortPieces];
    std::size_t m = n;
    for (std::size_t i = 0; i + 1 < m; ++i) vals[i] = pair_value(s[i], s[i + 1]);
    while (m >= 2) {
      std::uint32_t rank = 0xFFFFFFFFu;
      for (std::size_t i = 0; i + 1 < m; ++i)
        if (vals[i] != kNoPair && std::uint32_t(vals[i] >> 32) < rank) rank = std::uint32_t(vals[i] >> 32);
      if (rank == 0xFFFFFFFFu) break;
      std::size_t k = 0;
      for (std::size_t i = 0; i < m; ++k) {
        if (i + 1 < m && vals[i] != kNoPair && std::uint32_t(vals[i] >> 32) == rank) {
          s[k] = Piece{std::int32_t(std::uint32_t(vals[i])), s[i].begin, s[i + 1].end};
          from[k] = kFresh;
          i += 2;
        } else {
          s[k] = s[i];
          from[k] = std::uint8_t(i);
          i += 1;
        }
      }
      // A pair of two untouched neighbours keeps its looked-up value (read
      // from an index at or after the one written).
      for (std::size_t j = 0; j + 1 < k; ++j)
        vals[j] = (from[j] != kFresh && from[j + 1] != kFresh) ? vals[from[j]] : pair_value(s[j], s[j + 1]);
      m = k;
    }
    s.resize(m);
    return;
  }

  // Node i covers the input pieces i .. next - 1; its begin and end come
  // from those pieces at the end.
  std::vector<BpeWork::Node>& nd = w->nodes;
  RadixQueue& queue = w->queue;
  KeyHeap& behind = w->behind;
  nd.clear();
  nd.reserve(n);
  queue.clear();
  behind.clear();
  auto set_pair = [&](std::uint32_t i, std::uint64_t v) {
    if (v == kNoPair) {
      nd[i].merged = -1;
    } else {
      nd[i].rank = std::uint32_t(v >> 32);
      nd[i].merged = std::int32_t(std::uint32_t(v));
    }
  };
  const bool heap_only = n < 128;
  auto push = [&](std::uint32_t i) {
    const std::uint64_t k = (std::uint64_t(nd[i].rank) << 32) | i;
    if (heap_only || k < queue.last()) behind.push(k);
    else queue.push(k);
  };
  for (std::size_t i = 0; i < n; ++i) {
    nd.push_back(
        BpeWork::Node{s[i].id, i > 0 ? std::uint32_t(i - 1) : kNone, i + 1 < n ? std::uint32_t(i + 1) : kNone, 0, -1});
    if (i + 1 < n) {
      set_pair(std::uint32_t(i), pair_value(s[i], s[i + 1]));
      if (nd[i].merged >= 0) push(std::uint32_t(i));
    }
  }
  constexpr std::uint64_t kNoKey = ~std::uint64_t(0);
  auto peek = [&] {
    const std::uint64_t a = queue.empty() ? kNoKey : queue.top();
    const std::uint64_t b = behind.empty() ? kNoKey : behind.top();
    return a < b ? a : b;
  };
  auto refresh = [&](std::uint32_t i) {
    const std::uint32_t j = nd[i].next;
    set_pair(i, j == kNone ? kNoPair : pair_value(Piece{nd[i].id, 0, 0}, Piece{nd[j].id, 0, 0}));
    if (nd[i].merged >= 0) push(i);
  };
  for (std::uint64_t first = peek(); first != kNoKey; first = peek()) {
    const std::uint32_t rank = std::uint32_t(first >> 32);
    // Positions holding a pair of this rank now, taken in increasing order.
    w->step.clear();
    std::uint64_t last = kNoKey;
    for (std::uint64_t k = first; k != kNoKey && std::uint32_t(k >> 32) == rank; k = peek()) {
      if (!behind.empty() && behind.top() == k) behind.pop();
      else queue.pop();
      if (k == last) continue;
      last = k;
      const std::uint32_t i = std::uint32_t(k);
      if (nd[i].merged >= 0 && nd[i].rank == rank) w->step.push_back(i);
    }
    w->merged.clear();
    std::uint32_t consumed = kNone;
    for (std::uint32_t i : w->step) {
      if (i == consumed) continue;  // its left neighbour took it in this pass
      const std::uint32_t j = nd[i].next;
      nd[i].id = nd[i].merged;
      nd[i].next = nd[j].next;
      if (nd[j].next != kNone) nd[nd[j].next].prev = i;
      nd[j].merged = -1;
      consumed = j;
      w->merged.push_back(i);
    }
    for (std::uint32_t i : w->merged) {
      refresh(i);
      if (nd[i].prev != kNone) refresh(nd[i].prev);
    }
  }
  std::size_t k = 0;
  for (std::uint32_t i = 0; i != kNone; i = nd[i].next) {
    const std::uint32_t last_piece = (nd[i].next == kNone ? std::uint32_t(n) : nd[i].next) - 1;
    s[k++] = Piece{nd[i].id, s[i].begin, s[last_piece].end};
  }
  s.resize(k);
}

template <class Lookup>
void bpe_merge(std::vector<Piece>* seq, Lookup lookup) {
  BpeWork w;
  bpe_merge(seq, lookup, &w);
}

}  // namespace encode_stages
