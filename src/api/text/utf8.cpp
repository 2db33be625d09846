#include "text/utf8.h"

namespace utf8 {
namespace {

constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// End of the run of ASCII bytes from `from`.
std::size_t ascii_end(std::string_view text, std::size_t from) {
  while (from < text.size() && static_cast<unsigned char>(text[from]) < 0x80) ++from;
  return from;
}

}  // namespace

bool valid(std::string_view text) {
  for (std::size_t i = ascii_end(text, 0); i < text.size(); i = ascii_end(text, i)) {
    const Step d = decode(text, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

void append_repaired(std::string* out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Well-formed stretches are copied whole.
    std::size_t j = i;
    Step d{0, 0, true};
    while (j < text.size() && (d = decode(text, j)).valid) j += d.len;
    out->append(text.data() + i, j - i);
    if (j == text.size()) break;
    *out += kReplacementText;
    i = j + d.len;
  }
}

std::size_t cut_short_tail(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t p = n;
  while (p > 0 && n - p < 3 && is_continuation(text[p - 1])) --p;
  if (p == 0) return 0;
  --p;  // the lead byte, if the tail has one
  const auto lead = static_cast<unsigned char>(text[p]);
  if (lead < 0xC2 || lead > 0xF4) return 0;
  const Step d = decode(text, p);
  return !d.valid && p + d.len == n ? n - p : 0;
}

}  // namespace utf8
