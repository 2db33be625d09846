/*
 * Checks a PNG's chunk list before decoding. An IDAT whose length runs past the data is refused
 * with "outofdata". Zero-length IDAT chunks that come before the first IDAT holding data are cut
 * out into *copy, which stays reset when there are none. Bytes without the PNG signature pass as
 * they are.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "image/image_input_internal.h"

namespace image_detail {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

bool png_chunks_ok(const uint8_t* bytes, size_t size, PixelBuffer* copy, const char** reason) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  copy->reset();
  if (size < 8 || std::memcmp(bytes, kSignature, 8) != 0) return true;
  // Chunks: length, type, data, CRC (the decoder does not need the CRC).
  std::vector<std::pair<size_t, size_t>> empty;  // [begin, end) of each empty chunk to drop
  bool data_seen = false;
  size_t pos = 8;
  while (size - pos >= 8) {
    const uint32_t len = be32(bytes + pos);
    const uint8_t* type = bytes + pos + 4;
    if (std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      if (len > size - pos - 8) {
        *reason = "outofdata";
        return false;
      }
      // The dropped range covers the 12 bytes of length, type and CRC, capped at the end of the
      // data: with size 16 and pos 8 it is [8, 16).
      if (len == 0 && !data_seen) empty.emplace_back(pos, std::min(size, pos + 12));
      data_seen = data_seen || len > 0;
    }
    if (len > size - pos - 8) break;  // the decoder stops there with its own reason
    pos += std::min(size - pos, size_t(len) + 12);
  }
  if (empty.empty()) return true;
  *copy = PixelBuffer::allocate(size);
  uint8_t* to = copy->data();
  size_t from = 0;
  for (const auto& [begin, end] : empty) {
    // Ranges are recorded in ascending order, so copying each gap between them keeps every other
    // byte in its order.
    to = std::copy(bytes + from, bytes + begin, to);
    from = end;
  }
  to = std::copy(bytes + from, bytes + size, to);
  copy->shrink(static_cast<size_t>(to - copy->data()));
  return true;
}

}  // namespace image_detail
