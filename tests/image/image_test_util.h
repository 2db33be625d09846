// Small PNG and base64 writers for the image tests (stored deflate blocks, so
// no compressor is needed).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace image_test {

inline uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void put_be32(std::string* s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string png_chunk(const char* kind, const std::string& data) {
  std::string out;
  put_be32(&out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(kind, 4) + data;
  out += body;
  put_be32(&out, crc32(body));
  return out;
}

// zlib stream of stored blocks.
inline std::string zlib_stored(const std::string& raw) {
  std::string z = "\x78\x01";
  size_t pos = 0;
  do {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    z.push_back(pos + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(&z, b << 16 | a);
  return z;
}

// PNG of width x height; `samples` holds the rows without filter bytes. Fewer
// rows than `height` make a file that declares more than it holds.
inline std::string png(uint32_t width, uint32_t height, int bit_depth, int color_type,
                       const std::vector<uint8_t>& samples) {
  const int channels[] = {1, 0, 3, 0, 2, 0, 4};
  const size_t row = (static_cast<size_t>(width) * channels[color_type] * bit_depth + 7) / 8;
  std::string raw;
  for (size_t at = 0; at < samples.size(); at += row) {
    raw.push_back('\0');
    raw.append(samples.begin() + static_cast<long>(at),
               samples.begin() + static_cast<long>(std::min(samples.size(), at + row)));
  }
  std::string ihdr;
  put_be32(&ihdr, width);
  put_be32(&ihdr, height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(color_type);
  ihdr += std::string(3, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", zlib_stored(raw)) +
         png_chunk("IEND", "");
}

// 8-bit RGB PNG whose pixel (x, y) is f(x, y, channel).
template <typename F>
std::string rgb_png(uint32_t width, uint32_t height, F f) {
  std::vector<uint8_t> s;
  s.reserve(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) s.push_back(static_cast<uint8_t>(f(x, y, c)));
  return png(width, height, 8, 2, s);
}

inline std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A JPEG DHT segment holding one table (class and id 0) with these 16 counts
// and `values` value bytes, however many the counts announce.
inline std::string jpeg_dht(const std::vector<uint8_t>& counts, size_t values) {
  std::string body(1, '\0');
  body.append(counts.begin(), counts.end());
  body.append(values, '\x01');
  const size_t len = body.size() + 2;
  return std::string("\xFF\xC4", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + body;
}

}  // namespace image_test
