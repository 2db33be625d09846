// The stages of Tokenizer::encode_with_offsets, exposed for tests and the
// benchmark: UTF-8 repair with NFC and source offsets, pre-token cuts, and
// the BPE merge loop (a near-linear form and the literal step-by-step form).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace encode_stages {

// A segment after UTF-8 repair and NFC: the text and, for each of its bytes,
// the offset in the input text that the byte came from.
struct Normalized {
    std::string text;
    std::vector<std::uint64_t> source;
};

// Decodes input[begin, end) (bad bytes become U+FFFD, one per byte), applies
// NFC and fills *out. Offsets in out->source are offsets into `input`.
void normalize(std::string_view input, std::uint64_t begin, std::uint64_t end, Normalized* out);

// NFC of a text (invalid bytes repaired as above).
std::string nfc(std::string_view text);

// Appends a code point as UTF-8 (1 to 4 bytes).
void append_utf8(std::string* out, std::uint32_t cp);

// A pre-token as a byte range of the normalised text.
struct Cut {
    std::size_t begin;
    std::size_t end;
};

// Cuts valid UTF-8 text into pre-tokens; appends them to *out in order.
void pretokenize(std::string_view text, std::vector<Cut>* out);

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
            if (i + 1 < s.size() && lookup(merge_key(s[i], s[i + 1]), &v) &&
                std::uint32_t(v >> 32) == best) {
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

// Same result as bpe_literal in O(n log n): a linked list of symbols and a
// min-heap of candidate pairs. A step takes every pair of the lowest rank
// present when it starts; pairs it creates go to the heap for later steps.
template <class Lookup>
void bpe_merge(std::vector<Piece>* seq, Lookup lookup) {
    std::vector<Piece>& s = *seq;
    const std::size_t n = s.size();
    if (n < 2) return;

    struct Cand {
        std::uint32_t rank;
        std::uint32_t left;   // node index (node order = sequence order)
        std::uint32_t right;
        std::int32_t left_id;
        std::int32_t right_id;
        std::int32_t merged;
    };
    struct Later {
        bool operator()(const Cand& a, const Cand& b) const {
            return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
        }
    };
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::vector<std::uint32_t> nxt(n), prv(n);
    std::vector<char> alive(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        nxt[i] = i + 1 < n ? std::uint32_t(i + 1) : kNone;
        prv[i] = i > 0 ? std::uint32_t(i - 1) : kNone;
    }
    std::vector<Cand> heap_store;
    heap_store.reserve(n);
    auto candidate = [&](std::uint32_t l, std::uint32_t r, Cand* c) {
        std::uint64_t v;
        if (!lookup(merge_key(s[l], s[r]), &v)) return false;
        *c = Cand{std::uint32_t(v >> 32), l, r, s[l].id, s[r].id, std::int32_t(std::uint32_t(v))};
        return true;
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        Cand c;
        if (candidate(i, i + 1, &c)) heap_store.push_back(c);
    }
    std::priority_queue<Cand, std::vector<Cand>, Later> heap(Later{}, std::move(heap_store));
    auto valid = [&](const Cand& c) {
        return alive[c.left] && alive[c.right] && nxt[c.left] == c.right && s[c.left].id == c.left_id &&
               s[c.right].id == c.right_id;
    };
    std::vector<Cand> step;
    std::vector<std::uint32_t> merged_at;
    while (!heap.empty()) {
        const std::uint32_t rank = heap.top().rank;
        step.clear();
        while (!heap.empty() && heap.top().rank == rank) {
            if (valid(heap.top())) step.push_back(heap.top());
            heap.pop();
        }
        // Heap order within one rank is by left index: already sequence order.
        std::uint32_t consumed = kNone;
        std::uint32_t last_left = kNone;
        merged_at.clear();
        for (const Cand& c : step) {
            if (c.left == last_left) continue;  // duplicate entry
            last_left = c.left;
            if (c.left == consumed) continue;   // overlaps the previous merge
            s[c.left].id = c.merged;
            s[c.left].end = s[c.right].end;
            alive[c.right] = 0;
            nxt[c.left] = nxt[c.right];
            if (nxt[c.right] != kNone) prv[nxt[c.right]] = c.left;
            consumed = c.right;
            merged_at.push_back(c.left);
        }
        // New pairs around each merged symbol wait for the next step.
        for (std::uint32_t m : merged_at) {
            if (!alive[m]) continue;
            Cand c;
            if (prv[m] != kNone && candidate(prv[m], m, &c)) heap.push(c);
            if (nxt[m] != kNone && candidate(m, nxt[m], &c)) heap.push(c);
        }
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (alive[i]) s[w++] = s[i];
    s.resize(w);
}

}  // namespace encode_stages
