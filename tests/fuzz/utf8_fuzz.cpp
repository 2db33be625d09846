// The UTF-8 steps against a slow reference written here: the strict step on
// random bytes gives the reference's code points, validity and maximal
// subparts; repaired text is well-formed and the same whether it comes whole
// or piece by piece (a held tail completed by the next piece).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "text/utf8.h"

namespace {

// UTF-8 of a code point by counting its bits.
std::string ref_encode(std::uint32_t cp) {
  int bits = 0;
  while (bits < 32 && (cp >> bits) != 0) ++bits;
  if (bits <= 7) return std::string(1, static_cast<char>(cp));
  const int len = bits <= 11 ? 2 : bits <= 16 ? 3 : 4;
  std::string out(static_cast<std::size_t>(len), '\0');
  for (int k = len - 1; k > 0; --k) {
    out[static_cast<std::size_t>(k)] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>((0xF00 >> len) | cp);
  return out;
}

bool scalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Every proper prefix of the encoding of every scalar value.
const std::unordered_set<std::string>& prefixes() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> s;
    for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
      if (!scalar(cp)) continue;
      const std::string e = ref_encode(cp);
      for (std::size_t k = 1; k < e.size(); ++k) s.insert(e.substr(0, k));
    }
    return s;
  }();
  return set;
}

// The bytes are exactly one scalar value's encoding: read the bits the lead
// byte announces, then encode them again and compare.
bool whole(std::string_view b, std::uint32_t* cp) {
  const auto lead = static_cast<unsigned char>(b[0]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (len != b.size()) return false;
  std::uint32_t v = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(b[k]) & 0x3F);
  *cp = v;
  return scalar(v) && ref_encode(v) == b;
}

utf8::Step ref_step(std::string_view s, std::size_t pos) {
  std::uint32_t cp = 0;
  for (std::size_t len = 1; len <= 4 && pos + len <= s.size(); ++len)
    if (whole(s.substr(pos, len), &cp)) return {cp, static_cast<std::uint32_t>(len), true};
  std::size_t k = 3;
  while (k > 1 && (pos + k > s.size() || !prefixes().count(std::string(s.substr(pos, k))))) --k;
  return {utf8::kReplacement, static_cast<std::uint32_t>(k), false};
}

bool same(const utf8::Step& a, const utf8::Step& b) { return a.cp == b.cp && a.len == b.len && a.valid == b.valid; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string repaired_ref;
  bool all_valid = true;
  std::size_t tail_ref = 0;
  for (std::size_t i = 0; i < size;) {
    const utf8::Step want = ref_step(text, i);
    const utf8::Step got = utf8::decode(text, i);
    if (!same(got, want)) std::abort();

    const utf8::Step bytewise = utf8::decode_bytewise(text, i);
    if (!same(bytewise, want.valid ? want : utf8::Step{utf8::kReplacement, 1, false})) std::abort();

    const utf8::Step lenient = utf8::decode_lenient(text, i);
    if (lenient.len < 1 || lenient.len > 4 || i + lenient.len > size) std::abort();
    if (want.valid && !same(lenient, want)) std::abort();  // well-formed text reads the same both ways

    if (want.valid) {
      std::string written;
      utf8::append(&written, want.cp);
      if (written != text.substr(i, want.len) || utf8::encoded_size(want.cp) != want.len) std::abort();
      repaired_ref.append(text.substr(i, want.len));
    } else {
      all_valid = false;
      repaired_ref += "\xEF\xBF\xBD";
    }
    tail_ref =
        !want.valid && i + want.len == size && prefixes().count(std::string(text.substr(i, want.len))) ? want.len : 0;
    i += want.len;
  }
  if (utf8::valid(text) != all_valid) std::abort();
  if (utf8::cut_short_tail(text) != tail_ref) std::abort();

  std::string repaired;
  utf8::append_repaired(&repaired, text);
  if (repaired != repaired_ref || !utf8::valid(repaired)) std::abort();

  // Piece by piece, holding each cut-short tail for the next piece.
  const std::size_t step = size ? data[0] % 7 + 1 : 1;
  std::string pending, pieces;
  for (std::size_t at = 0; at < size; at += step) {
    pending.append(text.substr(at, step));
    const std::size_t take = pending.size() - utf8::cut_short_tail(pending);
    utf8::append_repaired(&pieces, std::string_view(pending).substr(0, take));
    pending.erase(0, take);
  }
  utf8::append_repaired(&pieces, pending);
  if (pieces != repaired) std::abort();
  return 0;
}
