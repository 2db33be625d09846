// UTF-8 repair, NFC with source offsets, and the pre-token cutter.
#include "prompt/tokenizer_encode_stages.h"

#include "prompt/unicode_tables.h"

namespace encode_stages {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;
// Constants of the Unicode Hangul syllable algorithm: 19 leading consonants, 21 vowels and 28
// trailing forms, the first of which means none. That gives 588 syllables per leading consonant
// and 11172 in all, starting at U+AC00.
constexpr std::uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr std::uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount;
constexpr std::uint32_t kSCount = kLCount * kNCount;

// One character of the segment: code point, input byte range (relative to
// the segment start), combining class.
struct Rec {
  std::uint32_t cp;
  // A composed character spans from its first part's begin to its last part's end. Every piece of
  // a decomposed character keeps the whole character's range.
  std::uint32_t begin;
  std::uint32_t end;
  std::uint8_t cls;
};

// Decodes one character at p (p < end). Returns its code point and sets *len;
// an invalid sequence gives U+FFFD for the one byte at p.
std::uint32_t decode_one(const unsigned char* s, std::size_t p, std::size_t end, std::size_t* len) {
  // Rejects overlong forms, surrogates (ED followed by A0 or more) and values above U+10FFFF.
  // Example: E0 80 80 gives three U+FFFD of one byte each.
  const unsigned char b0 = s[p];
  auto cont = [&](std::size_t k) { return p + k < end && (s[p + k] & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      *len = 2;
      return (std::uint32_t(b0 & 0x1F) << 6) | (s[p + 1] & 0x3F);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2) && !(b0 == 0xE0 && s[p + 1] < 0xA0) && !(b0 == 0xED && s[p + 1] >= 0xA0)) {
      *len = 3;
      return (std::uint32_t(b0 & 0x0F) << 12) | (std::uint32_t(s[p + 1] & 0x3F) << 6) | (s[p + 2] & 0x3F);
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3) && !(b0 == 0xF0 && s[p + 1] < 0x90) && !(b0 == 0xF4 && s[p + 1] >= 0x90)) {
      *len = 4;
      return (std::uint32_t(b0 & 0x07) << 18) | (std::uint32_t(s[p + 1] & 0x3F) << 12) |
             (std::uint32_t(s[p + 2] & 0x3F) << 6) | (s[p + 3] & 0x3F);
    }
  }
  *len = 1;
  return kReplacement;
}

std::uint8_t combining_class(std::uint32_t cp) {
  // The ranges are sorted by first code point. upper_bound finds the first range starting after
  // cp, and the range before it holds cp only if cp does not pass its last. Below U+0300 no search
  // is made.
  if (cp < 0x300) return 0;
  const auto* b = unicode::kCombiningClasses;
  const auto* e = b + unicode::kCombiningClassesCount;
  const auto* it =
      std::upper_bound(b, e, cp, [](std::uint32_t c, const unicode::CombiningClassRange& r) { return c < r.first; });
  if (it == b) return 0;
  --it;
  return cp <= it->last ? it->cls : 0;
}

const unicode::Decomposition* find_decomposition(std::uint32_t cp) {
  if (cp < 0xC0) return nullptr;
  const auto* b = unicode::kDecompositions;
  const auto* e = b + unicode::kDecompositionsCount;
  const auto* it =
      std::lower_bound(b, e, cp, [](const unicode::Decomposition& d, std::uint32_t c) { return d.cp < c; });
  return it != e && it->cp == cp ? it : nullptr;
}

bool find_composite(std::uint32_t first, std::uint32_t second, std::uint32_t* out) {
  // Leading consonant plus vowel: U+1100 with U+1161 gives U+AC00 + (0 × 21 + 0) × 28 = U+AC00.
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount) {
    *out = kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    return true;
  }
  // An LV syllable, whose offset is a multiple of 28, plus a trailing consonant above U+11A7.
  // Example: U+AC00 with U+11A8 gives U+AC01.
  if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 && second > kTBase &&
      second < kTBase + kTCount) {
    *out = first + (second - kTBase);
    return true;
  }
  const auto* b = unicode::kCompositionPairs;
  const auto* e = b + unicode::kCompositionPairsCount;
  const auto* it = std::lower_bound(b, e, first, [&](const unicode::CompositionPair& p, std::uint32_t) {
    return p.first < first || (p.first == first && p.second < second);
  });
  if (it != e && it->first == first && it->second == second) {
    *out = it->composite;
    return true;
  }
  return false;
}

void decompose(std::uint32_t cp, std::uint32_t begin, std::uint32_t end, std::vector<Rec>* out) {
  // Hangul syllables split into two or three jamo by arithmetic. Example: U+AC01 has offset 1 and
  // gives U+1100, U+1161 and U+11A8.
  if (cp >= kSBase && cp < kSBase + kSCount) {
    const std::uint32_t s = cp - kSBase;
    out->push_back(Rec{kLBase + s / kNCount, begin, end, 0});
    out->push_back(Rec{kVBase + (s % kNCount) / kTCount, begin, end, 0});
    if (s % kTCount) out->push_back(Rec{kTBase + s % kTCount, begin, end, 0});
    return;
  }
  // Table entries are decomposed again, so the result is fully decomposed.
  if (const unicode::Decomposition* d = find_decomposition(cp)) {
    for (std::uint16_t k = 0; k < d->count; ++k) decompose(unicode::kDecompositionPool[d->first + k], begin, end, out);
    return;
  }
  out->push_back(Rec{cp, begin, end, combining_class(cp)});
}

// Code points before which NFC never looks back and which it leaves as they
// are. A replacement for a bad byte is not one: its bytes are not the input's.
bool quick_starter(std::uint32_t cp, std::size_t len) {
  // Without the exclusion, the copy path in normalize would append the bad input byte itself in
  // place of the encoded U+FFFD.
  return (unicode::char_flags(cp) & unicode::kNfcStarter) && !(cp == kReplacement && len == 1);
}

void emit(const Rec& r, std::uint64_t base, Normalized* out) {
  // Each output byte gets a source offset, spread in proportion over the character's input range.
  // Example: 'e' at 0 composed with U+0301 at 1..3 gives é with range 0..3, so its two bytes map
  // to base + 0 and base + 1.
  const std::size_t at = out->text.size();
  append_utf8(&out->text, r.cp);
  const std::size_t m = out->text.size() - at;
  const std::uint64_t span = r.end > r.begin ? r.end - r.begin : 1;
  for (std::size_t k = 0; k < m; ++k) out->source.push_back(base + r.begin + (k * span) / m);
}

// NFC of a run of decomposed characters that starts at a safe boundary and
// ends before one.
void flush(std::vector<Rec>* work, std::vector<Rec>* composed, std::uint64_t base, Normalized* out) {
  if (work->empty()) return;
  std::vector<Rec>& w = *work;
  // Canonical ordering: a stable sort of each run of non-starters by class.
  for (std::size_t i = 0; i < w.size();) {
    if (w[i].cls == 0) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < w.size() && w[j].cls != 0) ++j;
    // Both sorts keep equal classes in input order, which canonical ordering requires.
    if (j - i > 16) {
      std::stable_sort(w.begin() + i, w.begin() + j, [](const Rec& a, const Rec& b) { return a.cls < b.cls; });
    } else {
      for (std::size_t k = i + 1; k < j; ++k)  // short run: insertion sort, stable
        for (std::size_t m = k; m > i && w[m - 1].cls > w[m].cls; --m) std::swap(w[m - 1], w[m]);
    }
    i = j;
  }
  // Canonical composition into a new array.
  std::vector<Rec>& o = *composed;
  o.clear();
  // Index in o of the last starter. It stays SIZE_MAX until one is seen, so leading non-starters
  // never compose.
  std::size_t starter = SIZE_MAX;
  std::uint8_t last_class = 0;
  for (const Rec& c : w) {
    std::uint32_t comp;
    // A character may compose when it directly follows the starter or has a higher class than the
    // last kept character. After ordering, that last character has the highest class since the
    // starter. A composite replaces the starter and widens its range, and last_class is left
    // unchanged.
    if (starter != SIZE_MAX && (last_class == 0 || last_class < c.cls) && find_composite(o[starter].cp, c.cp, &comp)) {
      o[starter].cp = comp;
      o[starter].end = c.end;
      continue;
    }
    o.push_back(c);
    if (c.cls == 0) starter = o.size() - 1;
    last_class = c.cls;
  }
  for (const Rec& r : o) emit(r, base, out);
  w.clear();
}

}  // namespace

void append_utf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Offsets inside a segment are kept as 32-bit values; request texts are far
// below 4 GB.
void normalize(std::string_view input, std::uint64_t begin, std::uint64_t end, Normalized* out) {
  out->text.clear();
  out->source.clear();
  out->text.reserve(end - begin);
  out->source.reserve(end - begin);
  const auto* s = reinterpret_cast<const unsigned char*>(input.data());
  std::vector<Rec> work, composed;
  auto rel = [&](std::size_t x) { return std::uint32_t(x - begin); };

  std::size_t p = begin;
  std::size_t len = 0;
  std::uint32_t cp = p < end ? decode_one(s, p, end, &len) : 0;
  while (p < end) {
    const std::size_t q = p + len;
    std::size_t next_len = 0;
    const std::uint32_t next_cp = q < end ? decode_one(s, q, end, &next_len) : 0;
    // A quick starter ends the pending run, so that run is normalized and written before this
    // character.
    if (quick_starter(cp, len)) {
      flush(&work, &composed, begin, out);
      // If the next character is also a quick starter, or there is none, this one stays as it is
      // and its bytes are copied. Otherwise it opens a new run, since a following non-starter may
      // combine with it. Example: in "e", U+0301, "x", the e and U+0301 go into work, x flushes
      // them as é, and x is then copied.
      if (q >= end || quick_starter(next_cp, next_len)) {
        // Unchanged by NFC: copy the bytes, offsets one to one.
        out->text.append(input.data() + p, len);
        for (std::size_t k = p; k < q; ++k) out->source.push_back(k);
      } else {
        decompose(cp, rel(p), rel(q), &work);
      }
    } else {
      decompose(cp, rel(p), rel(q), &work);
    }
    p = q;
    cp = next_cp;
    len = next_len;
  }
  flush(&work, &composed, begin, out);
}

std::string nfc(std::string_view text) {
  Normalized n;
  normalize(text, 0, text.size(), &n);
  return std::move(n.text);
}

namespace {

using unicode::kLetter;
using unicode::kNumber;
using unicode::kSpace;

// Letter, number, white space or none (0).
std::uint8_t classify(std::uint32_t cp) { return unicode::char_flags(cp) & (kLetter | kNumber | kSpace); }

// Lower case as the contraction rule needs it: A-Z and U+017F (long s).
std::uint32_t fold(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp == 0x17F) return 's';
  return cp;
}

}  // namespace

// Uses its own scratch buffer. The three-argument form lets a caller reuse one buffer between
// calls.
void pretokenize(std::string_view text, std::vector<Cut>* out) {
  std::vector<CodePoint> work;
  pretokenize(text, out, &work);
}

// Offsets are 32-bit, as in normalize.
void pretokenize(std::string_view text, std::vector<Cut>* out, std::vector<CodePoint>* work) {
  std::vector<CodePoint>& c = *work;
  c.clear();
  c.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t p = 0; p < text.size();) {
    std::size_t len;
    const std::uint32_t cp = decode_one(s, p, text.size(), &len);
    c.push_back(CodePoint{cp, std::uint32_t(p), classify(cp)});
    p += len;
  }
  const std::size_t n = c.size();
  auto off = [&](std::size_t i) -> std::size_t { return i < n ? c[i].offset : text.size(); };
  auto letter = [&](std::size_t i) { return (c[i].flags & kLetter) != 0; };
  auto other = [&](std::size_t i) { return c[i].flags == 0; };
  auto crlf = [&](std::size_t i) { return c[i].cp == '\n' || c[i].cp == '\r'; };
  auto letters_from = [&](std::size_t i) {
    while (i < n && letter(i)) ++i;
    return i;
  };

  std::size_t i = 0;
  while (i < n) {
    std::size_t e = i + 1;
    // Contractions are checked first and need an ASCII apostrophe. 'd, 'm, 's and 't take two
    // characters, and 'll, 're and 've take three, in any letter case, so "'LL" is one cut.
    if (c[i].cp == '\'' && i + 1 < n) {
      const std::uint32_t a = fold(c[i + 1].cp);
      if (a == 'd' || a == 'm' || a == 's' || a == 't') {
        out->push_back(Cut{off(i), off(i + 2)});
        i += 2;
        continue;
      }
      if ((a == 'l' || a == 'r' || a == 'v') && i + 2 < n) {
        const std::uint32_t b = fold(c[i + 2].cp);
        if ((a == 'l' && b == 'l') || (a != 'l' && b == 'e')) {
          out->push_back(Cut{off(i), off(i + 3)});
          i += 3;
          continue;
        }
      }
    }
    // Produces a run of letters. A character that is neither a number nor a line break leads such
    // a run when a letter follows it, as in " hello" or "$x".
    if (letter(i)) {
      e = letters_from(i + 1);
    } else if (!(c[i].flags & kNumber) && !crlf(i) && i + 1 < n && letter(i + 1)) {
      e = letters_from(i + 1);
    } else if (c[i].flags & kNumber) {
      // Each number character is a cut of its own, so "123" gives three cuts.
      e = i + 1;
    } else {
      // One leading space may precede a run of characters with no flags, and that run also takes
      // any line breaks after it. Example: " !!" followed by a line feed is one cut.
      const std::size_t j = c[i].cp == ' ' ? i + 1 : i;
      if (j < n && other(j)) {
        e = j + 1;
        while (e < n && other(e)) ++e;
        while (e < n && crlf(e)) ++e;
      } else {
        // White space (the only flag left).
        std::size_t r = i;
        std::size_t last_crlf = SIZE_MAX;
        while (r < n && (c[r].flags & kSpace)) {
          if (crlf(r)) last_crlf = r;
          ++r;
        }
        // A run that holds line breaks ends after the last of them. A run reaching the end of
        // text, or one character long, is taken whole. Otherwise its last character is left to
        // lead the next cut. Example: "a   b" gives "a", two spaces, then " b".
        if (last_crlf != SIZE_MAX)
          e = last_crlf + 1;
        else if (r == n || r - i == 1)
          e = r;
        else
          e = r - 1;
      }
    }
    out->push_back(Cut{off(i), off(e)});
    i = e;
  }
}

}  // namespace encode_stages
