// The prefix-reuse lookup written out step by step (back-off by scanning,
// image-run check restarted from the first run), to compare the cache with.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/image_placeholders.h"
#include "engine/token_cache.h"
#include "image/image_input.h"

namespace tcache_test {

// Both image and video pad ids count as pads.
inline bool ref_pad(int32_t id) { return id == kImagePadId || id == kVideoPadId; }

// Scans back from position k and returns the length of the prefix that ends just after the nearest
// added token that is not a pad or vision_start, or 0 if there is none. For ids {S, x, y} with S
// added and k = 3, y and x are passed and the result is 1.
inline size_t ref_backoff(const TokenCache::Entry& e, size_t k, const Tokenizer& tok) {
  for (size_t j = k; j >= 1; --j) {
    int32_t id = e.ids[j - 1];
    if (tok.is_added(id) && !ref_pad(id) && id != e.vision_start_id) return j;
  }
  return 0;
}

// Same contract as TokenCache::encode, holding `c.mutex` for the whole call.
inline bool reference_encode(TokenCache& c, std::string_view prompt, const std::vector<ImageInput>* images,
                             std::vector<int32_t>* ids, std::vector<uint64_t>* offsets, std::string* err,
                             const Tokenizer& tok) {
  // Pads expected per image: grid_t*grid_h*grid_w/4. For example, 1x28x28 gives 196.
  std::vector<int32_t> pads;
  if (images)
    for (const auto& im : *images) pads.push_back(im.grid_t * im.grid_h * im.grid_w / 4);
  std::shared_ptr<TokenCache::Entry> best;
  size_t bx = 0;
  // A budget of 0 skips the lookup entirely, so nothing is reused.
  if (c.budget != 0) {
    MutexLock lock(c.mutex);
    for (const auto& ep : c.entries) {
      const auto& e = *ep;
      size_t n = e.ids.size();
      if (n == 0) continue;
      size_t p = 0;
      while (p < e.text.size() && p < prompt.size() && e.text[p] == prompt[p]) ++p;
      size_t w = 0;
      // Offsets carry a final end entry, so w counts the ids lying wholly inside the p matched
      // bytes. With offsets {0,3,5,8}, p = 8 gives w = 3 = n, and p = 6 gives w = 2.
      for (uint32_t o : e.offsets)
        if (o <= p) ++w;
      w -= 1;
      // Clean means the whole entry text matched and the prompt does not go on with a continuation
      // byte, which would complete the entry's last character differently.
      bool clean = w == n && (p == prompt.size() || (static_cast<unsigned char>(prompt[p]) & 0xC0) != 0x80);
      size_t x;
      // A clean match is taken whole unless it ends in vision_start or a pad; then it backs off
      // from the id before the last. An unclean match backs off from w.
      if (clean && e.ids[n - 1] != e.vision_start_id && !ref_pad(e.ids[n - 1])) x = n;
      else if (clean) x = ref_backoff(e, n - 1, tok);
      else x = ref_backoff(e, w, tok);
      // Each image run before x must hold as many pads as the image at the same index. On a
      // mismatch, x backs off to before that run and the check restarts from the first run, since
      // the new x may cut earlier runs.
      for (size_t r = 0; r < e.image_runs.size();) {
        const auto& run = e.image_runs[r];
        if (run.first >= x) break;
        if (r >= pads.size() || static_cast<int64_t>(run.count) != pads[r]) {
          x = ref_backoff(e, run.first, tok);
          r = 0;
          continue;
        }
        ++r;
      }
      if (x == 0) continue;
      // The best entry covers the most prompt bytes; on a tie, the larger stamp wins.
      if (!best || e.offsets[x] > best->offsets[bx] || (e.offsets[x] == best->offsets[bx] && e.stamp > best->stamp)) {
        best = ep;
        bx = x;
      }
    }
    // A reuse renews the chosen entry's stamp with the next clock value.
    if (best) best->stamp = ++c.clock;
  }
  std::vector<int32_t> rid;
  std::vector<uint64_t> roff;
  size_t r_bytes = 0, runs = 0;
  if (best) {
    for (size_t i = 0; i < bx; ++i) {
      rid.push_back(best->ids[i]);
      roff.push_back(best->offsets[i]);
    }
    r_bytes = best->offsets[bx];
    for (const auto& run : best->image_runs)
      if (run.first < bx) ++runs;
    const std::string_view marker = "<|vision_start|><|image_pad|><|vision_end|>";
    size_t count = 0;
    // Counts markers in the reused part of the prompt. If that count differs from the reused runs,
    // or runs are reused with null images, all reuse is dropped.
    std::string_view head = prompt.substr(0, std::min(r_bytes, prompt.size()));
    for (size_t i = 0; i + marker.size() <= head.size();) {
      if (head.substr(i, marker.size()) == marker) {
        ++count;
        i += marker.size();
      } else {
        ++i;
      }
    }
    if (count != runs || (!images && runs != 0)) {
      rid.clear();
      roff.clear();
      r_bytes = runs = 0;
    }
  }
  std::vector<int32_t> nid;
  std::vector<uint64_t> noff;
  std::string_view rest = prompt.substr(r_bytes);
  if (images) {
    std::vector<ImageInput> rest_images;
    // Images already covered by reused runs are skipped, so the rest is expanded with the
    // remaining ones.
    for (size_t i = runs; i < images->size(); ++i) {
      ImageInput im;
      im.grid_t = (*images)[i].grid_t;
      im.grid_h = (*images)[i].grid_h;
      im.grid_w = (*images)[i].grid_w;
      rest_images.push_back(im);
    }
    if (!expand_image_placeholders(rest, tok, rest_images, &nid, err, &noff)) return false;
  } else {
    // Without images, the rest goes to encode_with_offsets with the pad ids as its set argument.
    std::unordered_set<int32_t> no{kImagePadId, kVideoPadId};
    for (const auto& s : tok.encode_with_offsets(rest, &no)) {
      nid.push_back(s.id);
      noff.push_back(s.begin);
    }
  }
  for (size_t i = 0; i < nid.size(); ++i) {
    rid.push_back(nid[i]);
    // Offsets of the fresh ids are shifted by the reused byte count so they index the whole
    // prompt.
    roff.push_back(noff[i] + r_bytes);
  }
  *ids = rid;
  *offsets = roff;
  return true;
}

}  // namespace tcache_test
