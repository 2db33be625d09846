#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/image_input_internal.h"

namespace image_detail {

namespace {

constexpr int kNoMarker = -1;

// The decoder's marker read: one byte that must be 0xFF, any 0xFF fill bytes,
// then the marker byte. kNoMarker when the first byte is something else or the
// data ends.
int next_marker(const uint8_t* b, size_t size, size_t* pos) {
  if (*pos >= size) return kNoMarker;
  if (b[(*pos)++] != 0xFF) return kNoMarker;
  while (*pos < size && b[*pos] == 0xFF) ++*pos;
  if (*pos >= size) return kNoMarker;
  return b[(*pos)++];
}

bool is_restart(int m) { return m >= 0xD0 && m <= 0xD7; }

// Markers the decoder reads a length-prefixed segment for; on any other it
// stops with its own error.
bool has_segment(int m) {
  return m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC4 || (m >= 0xDA && m <= 0xDD) || (m >= 0xE0 && m <= 0xEF) ||
         m == 0xFE;
}

// Tables defined so far, one bit per table id 0-3, and the frame's components.
struct Tables {
  unsigned quant = 0, dc = 0, ac = 0;
  bool have_frame = false;
  bool progressive = false;
  int components = 0;
  uint8_t id[4] = {}, tq[4] = {};
};

// The tables of one DHT segment body: each a class/id byte, 16 counts and as
// many values as the counts sum to.
bool read_dht(const uint8_t* body, size_t len, Tables* t) {
  size_t off = 0;
  while (off < len) {
    if (len - off < 17) return false;
    const unsigned kind = body[off] >> 4, slot = body[off] & 15;
    size_t n = 0;
    for (size_t i = 1; i <= 16; ++i) n += body[off + i];
    off += 17;
    if (n > 256 || n > len - off) return false;
    off += n;
    if (slot < 4 && kind < 2) (kind == 0 ? t->dc : t->ac) |= 1u << slot;
  }
  return true;
}

// The tables of one DQT segment body: each a precision/id byte and 64 values
// of one or two bytes.
void read_dqt(const uint8_t* body, size_t len, Tables* t) {
  size_t off = 0;
  while (off < len) {
    const size_t size = 1 + ((body[off] >> 4) ? 128 : 64);
    if (size > len - off) return;
    if ((body[off] & 15) < 4) t->quant |= 1u << (body[off] & 15);
    off += size;
  }
}

void read_frame(int marker, const uint8_t* body, size_t len, Tables* t) {
  if (t->have_frame || len < 6) return;
  const int n = body[5];
  if (n < 1 || n > 4 || len < 6 + 3 * static_cast<size_t>(n)) return;
  t->have_frame = true;
  t->progressive = marker == 0xC2;
  t->components = n;
  for (int i = 0; i < n; ++i) {
    t->id[i] = body[6 + 3 * i];
    t->tq[i] = body[6 + 3 * i + 2];
  }
}

// A scan may use only tables defined before it: the decoder would read the
// others from memory it never set.
const char* scan_tables_missing(const uint8_t* body, size_t len, const Tables& t) {
  if (!t.have_frame || len < 1) return nullptr;
  const size_t n = body[0];
  if (len < 1 + 2 * n + 3) return nullptr;
  const uint8_t ss = body[1 + 2 * n], ah = body[3 + 2 * n] >> 4;
  const bool uses_dc = !t.progressive || (ss == 0 && ah == 0);
  const bool uses_ac = !t.progressive || ss > 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t id = body[1 + 2 * i], td = body[2 + 2 * i] >> 4, ta = body[2 + 2 * i] & 15;
    int c = 0;
    while (c < t.components && t.id[c] != id) ++c;
    if (c == t.components || td > 3 || ta > 3 || t.tq[c] > 3) continue;  // the decoder refuses these
    if (!(t.quant >> t.tq[c] & 1)) return "missing quantization table";
    if ((uses_dc && !(t.dc >> td & 1)) || (uses_ac && !(t.ac >> ta & 1))) return "missing Huffman table";
  }
  return nullptr;
}

// Past a scan's entropy-coded bytes to the next marker other than a restart
// (0xFF 0x00 is a data byte).
size_t skip_entropy_data(const uint8_t* b, size_t size, size_t pos) {
  while (pos < size) {
    const void* ff = std::memchr(b + pos, 0xFF, size - pos);
    if (!ff) return size;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(ff) - b);
    size_t p = pos + 1;
    while (p < size && b[p] == 0xFF) ++p;
    if (p >= size) return size;
    if (b[p] != 0x00 && !is_restart(b[p])) return pos;
    pos = p + 1;
  }
  return size;
}

}  // namespace

bool jpeg_segments_ok(const uint8_t* bytes, size_t size, const char** reason) {
  Tables tables;
  size_t pos = 0;
  if (next_marker(bytes, size, &pos) != 0xD8) return true;  // no JPEG: the decoder judges it
  while (pos < size) {
    const int m = next_marker(bytes, size, &pos);
    if (m == kNoMarker || is_restart(m)) continue;  // the decoder skips such bytes or refuses the file
    if (m == 0xD9 || !has_segment(m)) return true;
    const size_t len = size - pos < 2 ? 0 : static_cast<size_t>(bytes[pos]) << 8 | bytes[pos + 1];
    if (len < 2 || len > size - pos) {
      *reason = "bad segment length";
      return false;
    }
    const uint8_t* body = bytes + pos + 2;
    if (m == 0xC4 && !read_dht(body, len - 2, &tables)) {
      *reason = "bad DHT header";
      return false;
    }
    if (m == 0xDB) read_dqt(body, len - 2, &tables);
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) read_frame(m, body, len - 2, &tables);
    if (m == 0xDA) {
      if (const char* missing = scan_tables_missing(body, len - 2, tables)) {
        *reason = missing;
        return false;
      }
    }
    pos += len;
    if (m == 0xDA) pos = skip_entropy_data(bytes, size, pos);
  }
  return true;
}

}  // namespace image_detail
