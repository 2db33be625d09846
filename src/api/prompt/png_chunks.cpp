#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "prompt/image_input_internal.h"

namespace image_detail {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

bool drop_leading_empty_idat(const uint8_t* bytes, size_t size, std::vector<uint8_t>* copy) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 || std::memcmp(bytes, kSignature, 8) != 0) return false;
  // Chunks: length, type, data, CRC. Only empty image-data chunks before the
  // first non-empty one matter; anything malformed is left to the decoder.
  std::vector<std::pair<size_t, size_t>> drop;  // [begin, end) of each chunk to drop
  size_t pos = 8;
  while (size - pos >= 12) {
    const uint32_t len = be32(bytes + pos);
    if (len > size - pos - 12) break;
    if (std::memcmp(bytes + pos + 4, "IDAT", 4) == 0) {
      if (len > 0) break;
      drop.emplace_back(pos, pos + 12);
    }
    pos += 12 + size_t(len);
  }
  if (drop.empty()) return false;
  copy->clear();
  copy->reserve(size - 12 * drop.size());
  size_t from = 0;
  for (const auto& [begin, end] : drop) {
    copy->insert(copy->end(), bytes + from, bytes + begin);
    from = end;
  }
  copy->insert(copy->end(), bytes + from, bytes + size);
  return true;
}

}  // namespace image_detail
