// UTF-8 repair, NFC with source offsets, and the pre-token cutter.
#include "tokenizer/tokenizer_encode_stages.h"

#include "text/unicode_tables.h"

namespace encode_stages {
namespace {

constexpr std::uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr std::uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount;
constexpr std::uint32_t kSCount = kLCount * kNCount;

// One character of the segment: code point, input byte range (relative to
// the segment start), combining class.
struct Rec {
  std::uint32_t cp;
  std::uint32_t begin;
  std::uint32_t end;
  std::uint8_t cls;
};

std::uint8_t combining_class(std::uint32_t cp) {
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
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount) {
    *out = kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    return true;
  }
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
  if (cp >= kSBase && cp < kSBase + kSCount) {
    const std::uint32_t s = cp - kSBase;
    out->push_back(Rec{kLBase + s / kNCount, begin, end, 0});
    out->push_back(Rec{kVBase + (s % kNCount) / kTCount, begin, end, 0});
    if (s % kTCount) out->push_back(Rec{kTBase + s % kTCount, begin, end, 0});
    return;
  }
  if (const unicode::Decomposition* d = find_decomposition(cp)) {
    for (std::uint16_t k = 0; k < d->count; ++k) decompose(unicode::kDecompositionPool[d->first + k], begin, end, out);
    return;
  }
  out->push_back(Rec{cp, begin, end, combining_class(cp)});
}

// Code points before which NFC never looks back and which it leaves as they
// are. A replacement for a bad byte is not one: its bytes are not the input's.
bool quick_starter(std::uint32_t cp, std::size_t len) {
  return (unicode::char_flags(cp) & unicode::kNfcStarter) && !(cp == utf8::kReplacement && len == 1);
}

void emit(const Rec& r, Normalized* out) {
  const std::size_t at = out->text.size();
  utf8::append(&out->text, r.cp);
  const std::uint32_t m = std::uint32_t(out->text.size() - at);
  const std::uint32_t span = r.end > r.begin ? r.end - r.begin : 1;
  for (std::uint32_t k = 0; k < m; ++k) out->add_source(std::uint32_t(at + k), r.begin + (k * span) / m);
}

// NFC of a run of decomposed characters that starts at a safe boundary and
// ends before one.
void flush(std::vector<Rec>* work, std::vector<Rec>* composed, Normalized* out) {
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
  std::size_t starter = SIZE_MAX;
  std::uint8_t last_class = 0;
  for (const Rec& c : w) {
    std::uint32_t comp;
    if (starter != SIZE_MAX && (last_class == 0 || last_class < c.cls) && find_composite(o[starter].cp, c.cp, &comp)) {
      o[starter].cp = comp;
      o[starter].end = c.end;
      continue;
    }
    o.push_back(c);
    if (c.cls == 0) starter = o.size() - 1;
    last_class = c.cls;
  }
  for (const Rec& r : o) emit(r, out);
  w.clear();
}

}  // namespace

void normalize(std::string_view input, std::uint64_t begin, std::uint64_t end, Normalized* out) {
  out->text.clear();
  out->runs.clear();
  out->text.reserve(end - begin);
  const auto* s = reinterpret_cast<const unsigned char*>(input.data());
  const std::string_view segment = input.substr(0, end);  // characters end with the segment
  // An ill-formed byte becomes U+FFFD on its own, with its own offset.
  auto decode = [&](std::size_t at, std::size_t* len) {
    const utf8::Step d = utf8::decode_bytewise(segment, at);
    *len = d.len;
    return d.cp;
  };
  std::vector<Rec> work, composed;
  auto rel = [&](std::size_t x) { return std::uint32_t(x - begin); };

  // Unchanged by NFC: the bytes, offsets one to one (a second byte makes a
  // new run linear; the rest follow from it).
  auto copy = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    const auto at = std::uint32_t(out->text.size());
    out->text.append(input.data() + from, to - from);
    out->add_source(at, rel(from));
    if (to - from > 1) out->add_source(at + 1, rel(from) + 1);
  };
  std::size_t p = begin;
  while (p < end) {
    // The stretch of quick starters from p: [p, q), its last one at `last`.
    std::size_t q = p, last = p, len = 0;
    while (q < end) {
      if (s[q] < 0x80) {
        last = q++;
        continue;
      }
      const std::uint32_t cp = decode(q, &len);
      if (!quick_starter(cp, len)) break;
      last = q;
      q += len;
    }
    if (q > p) flush(&work, &composed, out);
    if (q == end) {
      copy(p, q);
      break;
    }
    // The last starter may compose with what follows: it goes to the work
    // run with the characters up to the next quick starter.
    if (q > p) {
      copy(p, last);
      decompose(decode(last, &len), rel(last), rel(q), &work);
    }
    for (; q < end; q += len) {
      const std::uint32_t cp = decode(q, &len);
      if (quick_starter(cp, len)) break;
      decompose(cp, rel(q), rel(q + len), &work);
    }
    p = q;
  }
  flush(&work, &composed, out);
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

void pretokenize(std::string_view text, std::vector<Cut>* out) { pretokenize(text, 0, SIZE_MAX, out); }

std::size_t pretokenize(std::string_view text, std::size_t from, std::size_t max_cuts, std::vector<Cut>* out) {
  // Walks the text by byte offsets, decoding each character where it is
  // looked at (at most a few times) rather than keeping a decoded copy.
  struct Char {
    std::uint32_t cp;
    std::uint32_t len;
    std::uint8_t flags;
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto at = [&](std::size_t p) {
    if (s[p] < 0x80) return Char{s[p], 1, classify(s[p])};
    const utf8::Step d = utf8::decode_bytewise(text, p);
    return Char{d.cp, d.len, classify(d.cp)};
  };
  auto letter = [](const Char& c) { return (c.flags & kLetter) != 0; };
  auto other = [](const Char& c) { return c.flags == 0; };
  auto crlf = [](const Char& c) { return c.cp == '\n' || c.cp == '\r'; };
  auto letters_from = [&](std::size_t p) {
    for (Char c; p < n && letter(c = at(p));) p += c.len;
    return p;
  };
  auto cut = [&](std::size_t b, std::size_t e) { out->push_back(Cut{std::uint32_t(b), std::uint32_t(e)}); };

  std::size_t i = from;
  for (std::size_t cuts = 0; i < n && cuts < max_cuts; ++cuts) {
    const Char ci = at(i);
    const std::size_t i1 = i + ci.len;  // the next character
    if (ci.cp == '\'' && i1 < n) {
      const Char c1 = at(i1);
      const std::uint32_t a = fold(c1.cp);
      const std::size_t i2 = i1 + c1.len;
      if (a == 'd' || a == 'm' || a == 's' || a == 't') {
        cut(i, i2);
        i = i2;
        continue;
      }
      if ((a == 'l' || a == 'r' || a == 'v') && i2 < n) {
        const Char c2 = at(i2);
        const std::uint32_t b = fold(c2.cp);
        if ((a == 'l' && b == 'l') || (a != 'l' && b == 'e')) {
          cut(i, i2 + c2.len);
          i = i2 + c2.len;
          continue;
        }
      }
    }
    std::size_t e;
    if (letter(ci)) {
      e = letters_from(i1);
    } else if (!(ci.flags & kNumber) && !crlf(ci) && i1 < n && letter(at(i1))) {
      e = letters_from(i1);
    } else if (ci.flags & kNumber) {
      e = i1;
    } else {
      const std::size_t j = ci.cp == ' ' ? i1 : i;
      Char cj{};
      if (j < n && other(cj = at(j))) {
        e = j + cj.len;
        for (Char c; e < n && other(c = at(e));) e += c.len;
        for (Char c; e < n && crlf(c = at(e));) e += c.len;
      } else {
        // White space (the only flag left): the run, less its last
        // character when more follows, or up to its last line end.
        std::size_t r = i, last = i, crlf_end = SIZE_MAX;
        for (Char c; r < n && ((c = at(r)).flags & kSpace); r += c.len) {
          if (crlf(c)) crlf_end = r + c.len;
          last = r;
        }
        if (crlf_end != SIZE_MAX) e = crlf_end;
        else if (r == n || last == i) e = r;
        else e = last;
      }
    }
    cut(i, e);
    i = e;
  }
  return i;
}

}  // namespace encode_stages
