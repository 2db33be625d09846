/*
 * Caches tokenized prompts so that a new prompt sharing a front with an earlier one reuses its
 * ids, and only the rest is tokenized. make_entry builds an Entry with the decoded text, per-token
 * byte offsets, back-off cut points and image pad runs. insert drops entries the new ids extend
 * and evicts the least recently stamped ones. encode picks the best entry under `mutex` and joins
 * reused and new ids. save and load keep only the id lists in a little-endian file.
 */
#include "engine/token_cache.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/no_destructor.h"
#include "engine/image_placeholders.h"
#include "platform/env.h"
#include "platform/file_mode.h"
#include "platform/parse_int.h"
#include "platform/paths.h"
#include "prompt/chat_template.h"
#include "text/utf8.h"

namespace {
NoDestructor<TokenCache> token_cache_value;
}  // namespace

TokenCache& token_cache = *token_cache_value;

namespace {

// File layout: this 8-byte magic, a u32 version, a u32 vocabulary size and a u64 entry count (24
// bytes), then for each entry a u64 id count and that many 32-bit ids.
constexpr char kMagic[8] = {'G', 'D', 'T', 'C', '1', 0, 0, 0};
constexpr uint32_t kVersion = 2;
using chat_template::kImagePlaceholder;

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t get_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64(const unsigned char* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes `ids` little-endian; false after a short write.
bool write_ids(std::FILE* f, const std::vector<int32_t>& ids) {
  // On a little-endian host the ids' memory already has the file's byte order, so it is written as
  // is.
  if constexpr (std::endian::native == std::endian::little) {
    return std::fwrite(ids.data(), sizeof(int32_t), ids.size(), f) == ids.size();
  } else {
    std::string buf;
    buf.reserve(ids.size() * 4);
    for (int32_t id : ids) put_u32(buf, static_cast<uint32_t>(id));
    return std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  }
}

}  // namespace

std::shared_ptr<TokenCache::Entry> TokenCache::make_entry(std::vector<int32_t> ids, const Tokenizer& tok) {
  auto e = std::make_shared<Entry>();
  const size_t n = ids.size();
  e->vision_start_id = tok.added_token_id("<|vision_start|>");
  e->offsets.reserve(n + 1);
  e->backoff.reserve(n + 1);
  e->backoff.push_back(0);
  std::vector<int32_t> one(1);
  for (size_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    // Each token is decoded alone, so offsets[i] is exactly where token i's bytes begin. offsets
    // ends with a final text.size(), giving n + 1 entries.
    e->offsets.push_back(static_cast<uint32_t>(e->text.size()));
    const bool pad = is_vision_pad(id);
    const bool eligible = !pad && id != e->vision_start_id && tok.is_added(id);
    // backoff[k] is the largest j ≤ k whose token j - 1 is an added token other than a pad or the
    // vision start, or 0 if there is none. Ids [a, ADDED, b, c] give [0, 0, 2, 2, 2].
    e->backoff.push_back(eligible ? static_cast<uint32_t>(i + 1) : e->backoff.back());
    const bool prev_pad = i > 0 && is_vision_pad(ids[i - 1]);
    if (pad && !prev_pad) e->image_runs.push_back({static_cast<uint32_t>(i), 0});
    if (pad) {
      e->image_runs.back().count += 1;
      // Only the first pad of a run is decoded, so the later pads add no text and share one
      // offset. Each run records its first index and its length.
      if (prev_pad) continue;
    }
    one[0] = id;
    e->text += tok.decode_bytes(one, false);
  }
  e->offsets.push_back(static_cast<uint32_t>(e->text.size()));
  e->ids = std::move(ids);
  return e;
}

void TokenCache::insert(std::shared_ptr<Entry> e) {
  // Stamps rise by one on every insert and every hit, so the lowest stamp is the least recently
  // used. load calls this under `mutex`; insert takes no lock itself.
  clock += 1;
  e->stamp = clock;
  const auto& nids = e->ids;
  for (size_t i = 0; i < entries.size();) {
    const auto& old = entries[i]->ids;
    // An entry whose ids are a prefix of the new ones, or equal to them, is removed. A longer
    // entry that the new ids are a prefix of stays.
    if (old.size() <= nids.size() && std::equal(old.begin(), old.end(), nids.begin())) {
      total_tokens -= old.size();
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  total_tokens += nids.size();
  entries.push_back(std::move(e));
  // The new entry has the highest stamp and goes last, but if it alone exceeds `budget` the loop
  // empties the cache.
  while (!entries.empty() && (entries.size() > kMaxEntries || total_tokens > budget)) {
    size_t lru = 0;
    for (size_t i = 1; i < entries.size(); ++i)
      if (entries[i]->stamp < entries[lru]->stamp) lru = i;
    total_tokens -= entries[lru]->ids.size();
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(lru));
  }
}

bool TokenCache::encode(std::string_view prompt, const std::vector<ImageInput>* images, std::vector<int32_t>* ids,
                        std::vector<uint64_t>* offsets, std::string* err, const Tokenizer& tok) {
  std::vector<int32_t> pad_counts;
  if (images) {
    pad_counts.reserve(images->size());
    // The pad count each image is expected to take, in order. For example, a 1 × 8 × 8 grid gives
    // 16.
    for (const auto& im : *images) pad_counts.push_back(im.grid_t * im.grid_h * im.grid_w / 4);
  }

  std::shared_ptr<Entry> best;
  size_t best_x = 0;
  if (budget != 0) {
    MutexLock lock(mutex);
    uint32_t best_bytes = 0;
    for (const auto& ep : entries) {
      const Entry& e = *ep;
      const size_t n = e.ids.size();
      if (n == 0) continue;
      const size_t m = std::min(e.text.size(), prompt.size());
      // p is the number of bytes both texts share. w is the last token starting at or before p, so
      // tokens 0..w-1 lie wholly inside the shared bytes.
      const size_t p = static_cast<size_t>(
          std::mismatch(e.text.begin(), e.text.begin() + static_cast<std::ptrdiff_t>(m), prompt.begin()).first -
          e.text.begin());
      const size_t w =
          static_cast<size_t>(std::upper_bound(e.offsets.begin(), e.offsets.end(), p) - e.offsets.begin()) - 1;
      // Clean means the whole entry text matched and the prompt does not continue it in the middle
      // of a character. Then all n ids are kept, unless the last one is the vision start or a pad,
      // which backs off.
      const bool clean = w == n && (p == prompt.size() || !utf8::is_continuation(prompt[p]));
      size_t x;
      if (clean) {
        const int32_t last = e.ids[n - 1];
        x = (last != e.vision_start_id && !is_vision_pad(last)) ? n : e.backoff[n - 1];
      } else {
        // Otherwise reuse is cut back to just after the last added token among the first w.
        x = e.backoff[w];
      }
      // Runs before the first mismatched one all match, so one pass finds
      // where a restarted check would end too.
      for (size_t r = 0; r < e.image_runs.size(); ++r) {
        const auto& run = e.image_runs[r];
        if (run.first >= x) break;
        // A run before the cut whose pad count differs from the request image of the same order,
        // or that has no such image, cuts reuse back to before that run.
        if (r >= pad_counts.size() || static_cast<int64_t>(run.count) != pad_counts[r]) {
          x = e.backoff[run.first];
          break;
        }
      }
      if (x == 0) continue;
      const uint32_t covered = e.offsets[x];
      // The entry covering the most prompt bytes wins, and on a tie the more recently stamped one.
      if (!best || covered > best_bytes || (covered == best_bytes && e.stamp > best->stamp)) {
        best = ep;
        best_x = x;
        best_bytes = covered;
      }
    }
    if (best) {
      // The winner is stamped as used. `best` keeps it alive after the lock is released, even if a
      // later insert evicts it.
      clock += 1;
      best->stamp = clock;
    }
  }

  std::vector<int32_t> out_ids;
  std::vector<uint64_t> out_offsets;
  size_t reused_bytes = 0;
  size_t reused_runs = 0;
  if (best) {
    out_ids.assign(best->ids.begin(), best->ids.begin() + static_cast<std::ptrdiff_t>(best_x));
    out_offsets.assign(best->offsets.begin(), best->offsets.begin() + static_cast<std::ptrdiff_t>(best_x));
    reused_bytes = best->offsets[best_x];
    for (const auto& run : best->image_runs) {
      if (run.first >= best_x) break;
      ++reused_runs;
    }
    size_t markers = 0;
    const std::string_view head = prompt.substr(0, std::min(reused_bytes, prompt.size()));
    for (size_t pos = head.find(kImagePlaceholder); pos != std::string_view::npos;
         pos = head.find(kImagePlaceholder, pos + kImagePlaceholder.size()))
      ++markers;
    // The reused bytes must hold exactly as many image placeholders as reused pad runs, and reused
    // runs need images. Otherwise nothing is reused and the whole prompt is encoded.
    if (markers != reused_runs || (!images && reused_runs != 0)) {
      out_ids.clear();
      out_offsets.clear();
      reused_bytes = 0;
      reused_runs = 0;
    }
  }

  const std::string_view rest = prompt.substr(std::min(reused_bytes, prompt.size()));
  std::vector<int32_t> new_ids;
  std::vector<uint64_t> new_offsets;
  if (images) {
    std::vector<ImageInput> rest_images;
    // Images whose runs were reused are skipped, and only the grid sizes are copied for the rest.
    for (size_t i = reused_runs; i < images->size(); ++i) {
      ImageInput im;
      im.grid_t = (*images)[i].grid_t;
      im.grid_h = (*images)[i].grid_h;
      im.grid_w = (*images)[i].grid_w;
      rest_images.push_back(std::move(im));
    }
    if (!expand_image_placeholders(rest, tok, rest_images, &new_ids, err, &new_offsets)) return false;
  } else {
    const auto spans = tok.encode_with_offsets(rest, &vision_pad_set());
    new_ids.reserve(spans.size());
    new_offsets.reserve(spans.size());
    for (const auto& s : spans) {
      new_ids.push_back(s.id);
      new_offsets.push_back(s.begin);
    }
  }

  if (out_ids.empty()) {
    *ids = std::move(new_ids);
    *offsets = std::move(new_offsets);
    return true;
  }
  std::fprintf(stderr, "tcache: reused %zu ids (%zu of %zu bytes), encoded %zu\n", out_ids.size(), reused_bytes,
               prompt.size(), new_ids.size());
  out_ids.insert(out_ids.end(), new_ids.begin(), new_ids.end());
  out_offsets.reserve(out_offsets.size() + new_offsets.size());
  // New offsets are relative to `rest`, so they are shifted by the reused byte count.
  for (uint64_t o : new_offsets) out_offsets.push_back(o + reused_bytes);
  *ids = std::move(out_ids);
  *offsets = std::move(out_offsets);
  return true;
}

void TokenCache::save(const Tokenizer& tok) {
  if (path.empty() || budget == 0) return;
  const int64_t now = steady_ns();
  int64_t last = last_save_ns.load();
  // A save_interval_s of 0 or less turns the throttle off. The compare-exchange lets only one of
  // several racing callers go on, and last_save_ns advances even if that save later fails or is
  // skipped.
  if (save_interval_s > 0 && now - last < static_cast<int64_t>(save_interval_s) * 1000000000) return;
  if (!last_save_ns.compare_exchange_strong(last, now)) return;
  // A save already in progress makes this one return instead of waiting. The adopted lock is
  // released at scope exit.
  if (!save_mutex.try_lock()) return;
  MutexLock writer(save_mutex, std::adopt_lock);

  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    MutexLock lock(mutex);
    // Only the shared pointers are copied under the lock; the file is written without holding
    // `mutex`.
    snapshot = entries;
  }

  const std::string tmp = path + ".tmp";
  platform::make_parent_dirs(path);  // a fresh workspace has no data/ yet
  std::FILE* f = platform::open_file(tmp, "wb");
  if (!f) return;
  platform::restrict_to_owner(f);

  std::string head(kMagic, sizeof kMagic);
  put_u32(head, kVersion);
  put_u32(head, static_cast<uint32_t>(tok.vocab_size()));
  put_u64(head, snapshot.size());
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  int error = ok ? 0 : errno;
  for (const auto& e : snapshot) {
    if (!ok) break;
    std::string n;
    put_u64(n, e->ids.size());
    ok = std::fwrite(n.data(), 1, n.size(), f) == n.size() && write_ids(f, e->ids);
    if (!ok) error = errno;
  }
  // Buffered data may first fail to reach the file at close, so an fclose failure counts as a
  // failed write.
  const bool closed = std::fclose(f) == 0;
  if (ok && !closed) error = errno;
  if (ok && closed) {
    std::error_code ec;
    std::filesystem::rename(platform::narrow_path(tmp), platform::narrow_path(path), ec);  // replaces an existing file
    return;
  }
  std::fprintf(stderr, "tavrin-api: tcache: save %s failed: %s\n", tmp.c_str(), std::strerror(error));
  std::error_code ec;
  std::filesystem::remove(platform::narrow_path(tmp), ec);
}

void TokenCache::load(const Tokenizer& tok) {
  if (path.empty() || budget == 0) return;
  std::FILE* f = platform::open_file(path, "rb");
  if (!f) return;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(platform::narrow_path(path), ec);
  // `left` bounds every id count by the bytes still unread. A size that cannot be read gives 0,
  // which makes the first entry fail the check below.
  uint64_t left = ec ? 0 : static_cast<uint64_t>(size);
  auto read = [&](void* dst, size_t len) {
    if (std::fread(dst, 1, len, f) != len) return false;
    left = left >= len ? left - len : 0;
    return true;
  };

  bool bad = false;
  uint64_t ids_read = 0;
  std::vector<std::shared_ptr<Entry>> parsed;
  unsigned char head[24];
  const uint32_t vocab = static_cast<uint32_t>(tok.vocab_size());
  if (!read(head, sizeof head) || std::memcmp(head, kMagic, sizeof kMagic) != 0 || get_u32(head + 8) != kVersion ||
      get_u32(head + 12) != vocab || get_u64(head + 16) > kMaxFileEntries) {
    bad = true;
  } else {
    const uint64_t count = get_u64(head + 16);
    for (uint64_t k = 0; k < count; ++k) {
      unsigned char nb[8];
      if (!read(nb, sizeof nb)) {
        bad = true;
        break;
      }
      // n must be from 1 to budget and must fit in what is left at 4 bytes per id. With 40 bytes
      // left, n = 11 is rejected.
      const uint64_t n = get_u64(nb);
      // The size check comes before any allocation: a corrupt n must not
      // reserve memory the file cannot fill.
      if (n < 1 || n > budget || n > left / 4) {
        bad = true;
        break;
      }
      std::vector<int32_t> ids(static_cast<size_t>(n));
      if (!read(ids.data(), ids.size() * 4)) {
        bad = true;
        break;
      }
      if constexpr (std::endian::native != std::endian::little) {
        for (auto& id : ids) id = static_cast<int32_t>(get_u32(reinterpret_cast<const unsigned char*>(&id)));
      }
      if (std::any_of(ids.begin(), ids.end(),
                      [&](int32_t id) { return id < 0 || static_cast<uint32_t>(id) >= vocab; })) {
        bad = true;
        break;
      }
      ids_read += n;
      parsed.push_back(make_entry(std::move(ids), tok));
    }
  }
  std::fclose(f);

  size_t held;
  {
    MutexLock lock(mutex);
    // Entries parsed before a bad one are kept. Inserting them in file order applies prefix
    // removal and eviction, so `held` can be lower than parsed.size(), and it also counts entries
    // that were already cached.
    for (auto& e : parsed) insert(std::move(e));
    held = entries.size();
  }
  if (bad) std::fprintf(stderr, "tavrin-api: tcache: %s truncated/mismatched, loaded what parsed\n", path.c_str());
  if (held != 0)
    std::fprintf(stderr, "tavrin-api: tcache: loaded %zu entries (%zu tokens) from %s\n", held,
                 static_cast<size_t>(ids_read), path.c_str());
}

void token_cache_settings_from_env(TokenCache& cache) {
  // strtoull gives 0 for text that is not a number, and a budget of 0 turns the cache off.
  if (auto v = platform::env_get("TAVRIN_API_TOKCACHE")) cache.budget = std::strtoull(v->c_str(), nullptr, 10);
  if (auto v = platform::env_get("TAVRIN_API_TOKCACHE_FILE")) cache.path = *v;
  if (auto v = platform::env_get("TAVRIN_API_TOKCACHE_SAVE_S")) cache.save_interval_s = platform::parse_int32(*v).value;
}

bool encode_prompt(std::string_view prompt, const std::vector<ImageInput>* images, std::vector<int32_t>* ids,
                   std::vector<uint64_t>* offsets, std::string* err) {
  return token_cache.encode(prompt, images, ids, offsets, err, tokenizer);
}
