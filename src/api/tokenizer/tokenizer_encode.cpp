// Tokenizer::encode_with_offsets: added tokens, then per segment NFC,
// pre-tokens, BPE, and byte spans back into the input text.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/no_destructor.h"
#include "text/utf8.h"
#include "tokenizer/pretoken_memo.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_encode_stages.h"

namespace {

using encode_stages::Cut;
using encode_stages::Piece;

struct MergeLookup {
  const MergeTable* merges;
  bool operator()(std::uint64_t key, std::uint64_t* value) const { return merges->find(key, value); }
};

// The last answers of the merge table in a direct-mapped array of 256 KB
// that stays in cache: the pairs of one script's bytes and its common pieces
// recur all through a text, while the table itself is megabytes. Used by
// calls on texts of kPairCacheMinBytes or more (emptying it costs as much
// as encoding a few kilobytes).
constexpr std::size_t kPairCacheMinBytes = 64 << 10;
struct PairCache {
  static constexpr std::size_t kSlots = 16384;
  static constexpr std::uint64_t kNoKey = ~std::uint64_t(0);
  struct Slot {
    std::uint64_t key = kNoKey;
    std::uint64_t value = 0;  // encode_stages::kNoPair when the pair does not merge
  };
  std::vector<Slot> slots;
  void reset() { slots.assign(kSlots, Slot{}); }
};

struct CachedMergeLookup {
  const MergeTable* merges;
  PairCache::Slot* slots;
  bool operator()(std::uint64_t key, std::uint64_t* value) const {
    PairCache::Slot& s = slots[std::size_t((key * 0x9E3779B97F4A7C15ull) >> 50)];
    if (s.key != key) {
      s.key = key;
      if (!merges->find(key, &s.value)) s.value = encode_stages::kNoPair;
    }
    *value = s.value;
    return s.value != encode_stages::kNoPair;
  }
};

constexpr std::size_t kCutsPerPass = 4096;  // cuts are made and used in passes of this many

// Pre-tokens up to this length are remembered for the rest of one call.
constexpr std::size_t kMemoMaxBytes = 1024;

// A pre-token of six or more characters of three or four bytes (ideographs,
// kana, Hangul written without spaces, emoji) rarely comes again in a text, so
// looking it up and storing it in the memo costs more than it saves.
bool rarely_repeats(std::string_view bytes) {
  if (bytes.size() < 18) return false;
  std::size_t wide = 0;
  for (const char c : bytes) wide += static_cast<unsigned char>(c) >= 0xE0;
  return wide >= 6;
}

// Buffers of encode calls, kept between calls: a fresh multi-megabyte buffer
// is a new mapping whose every 4 KB page faults on first touch.
struct EncodeBuffers {
  encode_stages::Normalized norm;
  std::vector<Cut> cuts;
  std::vector<Piece> scratch;
  encode_stages::BpeWork work;
  std::vector<Piece> memo_pieces;
  PretokenMemo memo;
  PairCache pairs;

  std::size_t kept_bytes() const {
    return norm.text.capacity() + norm.runs.capacity() * sizeof(encode_stages::SourceRun) +
           cuts.capacity() * sizeof(Cut) + memo_pieces.capacity() * sizeof(Piece) + memo.capacity_bytes() +
           pairs.slots.capacity() * sizeof(PairCache::Slot);
  }
};

// One set waits for the next call (a call that finds none makes its own). It
// is dropped whole when a call grew it past kKeptBufferBytes (about 4 MB of
// unique mixed-script text, 18 MB of prose), and its merge space (about 100
// bytes per piece) when a pre-token had more than kKeptPieces pieces: at most
// about 38 MB is kept.
constexpr std::size_t kKeptBuffers = 1;
constexpr std::size_t kKeptBufferBytes = std::size_t{32} << 20;
constexpr std::size_t kKeptPieces = std::size_t{1} << 16;

Mutex buffers_mutex;
NoDestructor<std::vector<std::unique_ptr<EncodeBuffers>>> kept_buffers GUARDED_BY(buffers_mutex);

// Grows a vector to hold n elements and writes its pages.
template <class T>
void touch(std::vector<T>* v, std::size_t n) {
  if (v->size() < n) v->resize(n);
  v->clear();
}

std::unique_ptr<EncodeBuffers> take_buffers() {
  {
    MutexLock lock(buffers_mutex);
    if (!kept_buffers->empty()) {
      std::unique_ptr<EncodeBuffers> b = std::move(kept_buffers->back());
      kept_buffers->pop_back();
      return b;
    }
  }
  return std::make_unique<EncodeBuffers>();
}

void give_back(std::unique_ptr<EncodeBuffers> b) {
  if (b->kept_bytes() > kKeptBufferBytes) return;
  if (b->scratch.capacity() > kKeptPieces) {
    b->scratch = {};
    b->work = {};
  }
  b->memo.clear();  // pieces are ids of one tokenizer
  b->memo_pieces.clear();
  MutexLock lock(buffers_mutex);
  if (kept_buffers->size() < kKeptBuffers) kept_buffers->push_back(std::move(b));
}

}  // namespace

void reserve_encode_buffers() {
  std::unique_ptr<EncodeBuffers> b = take_buffers();
  // Sized for a text of about 1 MB (a long prompt): its normalised text, the
  // cuts of one pass, a longest memo pre-token, and a memo of 32,768
  // pre-tokens (what 1 MB of prose or UI strings holds); about 5 MB.
  b->norm.text.resize(std::max(b->norm.text.capacity(), std::size_t{1} << 20));
  b->norm.text.clear();
  touch(&b->norm.runs, 4096);
  touch(&b->cuts, kCutsPerPass);
  touch(&b->scratch, kMemoMaxBytes);
  touch(&b->work.nodes, kMemoMaxBytes);
  touch(&b->memo_pieces, std::size_t{1} << 16);
  b->memo.reserve(std::size_t{1} << 15, std::size_t{512} << 10);
  b->pairs.reset();
  give_back(std::move(b));
}

namespace {

// State of one encode call; its buffers come from and go back to the kept sets.
class Encoder {
 public:
  Encoder(const TokenizerTables& tok, bool cache_pairs)
      : tok_(tok),
        b_(take_buffers()),
        norm_(b_->norm),
        cuts_(b_->cuts),
        scratch_(b_->scratch),
        work_(b_->work),
        memo_pieces_(b_->memo_pieces),
        memo_(b_->memo),
        cache_pairs_(cache_pairs) {
    for (auto& id : byte_ids_) id = kUnknown;
    if (cache_pairs_) b_->pairs.reset();  // pairs are ids of one tokenizer
  }
  ~Encoder() { give_back(std::move(b_)); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void segment(std::string_view text, std::uint32_t begin, std::uint32_t end, std::vector<TokenSpan>* out) {
    encode_stages::normalize(text, begin, end, &norm_);
    const std::string_view norm(norm_.text);
    const std::size_t m = norm.size();
    std::size_t run = 0;  // token ends only move forward
    auto source = [&](std::size_t i) { return i == m ? end : begin + norm_.source(i, &run); };
    for (std::size_t at = 0; at < m;) {
      cuts_.clear();
      at = encode_stages::pretokenize(norm, at, kCutsPerPass, &cuts_);
      for (const Cut& c : cuts_) {
        const Piece* first;
        std::size_t count;
        pieces_for(norm.substr(c.begin, c.end - c.begin), &first, &count);
        for (std::size_t k = 0; k < count; ++k)
          out->push_back(TokenSpan{first[k].id, source(c.begin + first[k].begin), source(c.begin + first[k].end)});
      }
    }
  }

 private:
  static constexpr std::int32_t kUnknown = -2;  // not looked up yet
  static constexpr std::int32_t kMissing = -1;  // not in vocab: dropped

  std::int32_t byte_id(unsigned char b) {
    std::int32_t& id = byte_ids_[b];
    if (id == kUnknown) {
      std::string key;
      utf8::append(&key, byte_to_unicode[b]);
      auto it = tok_.vocab.find(key);
      id = it == tok_.vocab.end() ? kMissing : it->second;
    }
    return id;
  }

  // BPE of one pre-token; a byte with no vocab entry gets no piece, and the
  // pieces around it may still merge.
  void merge(std::string_view bytes, std::vector<Piece>* seq) {
    seq->clear();
    seq->reserve(bytes.size());
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      const std::int32_t id = byte_id(static_cast<unsigned char>(bytes[k]));
      if (id >= 0) seq->push_back(Piece{id, std::uint32_t(k), std::uint32_t(k + 1)});
    }
    if (cache_pairs_) encode_stages::bpe_merge(seq, CachedMergeLookup{&tok_.merges, b_->pairs.slots.data()}, &work_);
    else encode_stages::bpe_merge(seq, MergeLookup{&tok_.merges}, &work_);
  }

  void pieces_for(std::string_view bytes, const Piece** first, std::size_t* count) {
    if (bytes.size() > kMemoMaxBytes || rarely_repeats(bytes)) {
      merge(bytes, &scratch_);
      *first = scratch_.data();
      *count = scratch_.size();
      return;
    }
    const std::uint64_t hash = PretokenMemo::hash_of(bytes);
    const PretokenMemo::Entry* e = memo_.find(bytes, hash);
    if (!e) {
      merge(bytes, &scratch_);
      memo_.add(bytes, hash, std::uint32_t(memo_pieces_.size()), std::uint32_t(scratch_.size()));
      memo_pieces_.insert(memo_pieces_.end(), scratch_.begin(), scratch_.end());
      *first = scratch_.data();
      *count = scratch_.size();
      return;
    }
    *first = memo_pieces_.data() + e->pieces_at;
    *count = e->count;
  }

  const TokenizerTables& tok_;
  std::int32_t byte_ids_[256];
  std::unique_ptr<EncodeBuffers> b_;
  encode_stages::Normalized& norm_;
  std::vector<Cut>& cuts_;
  std::vector<Piece>& scratch_;
  encode_stages::BpeWork& work_;
  std::vector<Piece>& memo_pieces_;
  PretokenMemo& memo_;
  const bool cache_pairs_;
};

}  // namespace

std::vector<TokenSpan> Tokenizer::encode_with_offsets(std::string_view text,
                                                      const std::unordered_set<std::int32_t>* no_special) const {
  std::vector<TokenSpan> out;
  const std::size_t n = text.size();
  if (n == 0) return out;
  if (n > UINT32_MAX) throw std::length_error("encode: text of 4 GiB or more");
  // Text gives one token per 2.5 to 4 bytes, whitespace and repeats fewer:
  // room for one per 1.6 bytes means the spans are written once, into one
  // block (a vector that outgrows its block copies it into fresh pages, and
  // pages never written cost only address space).
  out.reserve(n / 8 * 5 + 8);

  // Added tokens that can match in this call, longest first; an empty content
  // never matches (it would not advance).
  std::vector<const AddedToken*> candidates;
  bool first_byte[256] = {};
  for (const AddedToken& t : tables_.added_tokens) {
    if (t.content.empty() || (no_special && no_special->count(t.id))) continue;
    candidates.push_back(&t);
    first_byte[static_cast<unsigned char>(t.content[0])] = true;
  }
  auto match_at = [&](std::size_t p) -> const AddedToken* {
    if (!first_byte[static_cast<unsigned char>(text[p])]) return nullptr;
    for (const AddedToken* t : candidates) {
      const std::size_t len = t->content.size();
      if (len <= n - p && std::memcmp(text.data() + p, t->content.data(), len) == 0) return t;
    }
    return nullptr;
  };

  std::unique_ptr<Encoder> enc;
  std::size_t p = 0;
  while (p < n) {
    if (const AddedToken* t = match_at(p)) {
      out.push_back(TokenSpan{t->id, std::uint32_t(p), std::uint32_t(p + t->content.size())});
      p += t->content.size();
      continue;
    }
    std::size_t q = p + 1;
    while (q < n && !match_at(q)) ++q;
    if (!enc) enc = std::make_unique<Encoder>(tables_, n >= kPairCacheMinBytes);
    enc->segment(text, std::uint32_t(p), std::uint32_t(q), &out);
    p = q;
  }
  return out;
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text,
                                            const std::unordered_set<std::int32_t>* no_special) const {
  std::vector<std::int32_t> ids;
  for (const TokenSpan& s : encode_with_offsets(text, no_special)) ids.push_back(s.id);
  return ids;
}
