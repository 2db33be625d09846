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
  std::size_t from = 0;  // well-formed bytes from here on are copied at once
  for (std::size_t i = ascii_end(text, 0); i < text.size(); i = ascii_end(text, i)) {
    const Step d = decode(text, i);
    if (!d.valid) {
      out->append(text.data() + from, i - from);
      *out += kReplacementText;
      from = i + d.len;
    }
    i += d.len;
  }
  out->append(text.data() + from, text.size() - from);
}

}  // namespace utf8
