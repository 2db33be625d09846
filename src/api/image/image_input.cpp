/*
 * Turns image data found in chat messages into normalised float patches. extract_images first
 * checks every image part, then, one image at a time, base64-decodes its URL into scratch memory
 * and decodes the PNG or JPEG with stb_image, refusing oversized dimensions before the decoder
 * allocates. The decoded picture is letterboxed when its aspect ratio passes 200:1 and resized
 * with a fixed-point bicubic filter to multiples of 32 within a pixel budget. Its pixels are then
 * laid out as 16 x 16 patches, with each channel written twice. The resize and the patch layout
 * split their rows into bands that run on several threads.
 */
#include "image/image_input.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "image/image_input_internal.h"
#include "platform/env.h"
#include "platform/parse_int.h"

// extract_images holds this for its whole run, so two calls to it do their decoding one at a time.
Mutex image_input_mutex;

namespace image_detail {

namespace {

// Decoded pictures, and letterboxed ones, above this many pixels are refused.
constexpr int64_t kMaxPixels = 100000000;
// smart_resize_size scales a picture down when its rounded area is above this, and up when it is
// below kMinResizedPixels.
constexpr int64_t kMaxResizedPixels = 3686400;
constexpr int64_t kMinResizedPixels = 65536;
// Bicubic weights are fixed point with 22 fraction bits: a weight of 1.0 is 1 << 22 = 4194304.
constexpr int kFixedBits = 22;
// The floats of one 16 x 16 patch: 3 channels x 2 copies x 256 pixels.
constexpr size_t kPatchFloats = 1536;
constexpr uint8_t kLetterboxFill = 127;

const char kDimensionsError[] = "image dimensions are invalid or too large";
const char kDecodeFailed[] = "failed to decode image (PNG/JPEG): ";

// Cubic convolution kernel with a = -0.5.
double bicubic_kernel(double x) {
  // The kernel is 1 at x = 0 and 0 at x = 1 and from 2 on. Between 1 and 2 it is negative (-0.0625
  // at 1.5), so taps can be negative and sums can pass either end of 0..255.
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

inline uint8_t clamp8(int64_t acc) {
  // Shifts out the 22 fraction bits, which rounds because every accumulator starts at half a unit,
  // then clamps to 0..255.
  int64_t v = acc >> kFixedBits;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Whether every sum of one output's taps stays inside int32, so a 32-bit
// accumulator gives the same bytes as a 64-bit one.
bool sums_fit_int32(const BicubicWeights& bw) {
  // Positive and negative taps are summed apart: the worst cases are 255 on every positive tap
  // with 0 on the negative ones, or the reverse, plus the rounding half.
  const int64_t half = int64_t{1} << (kFixedBits - 1);
  for (size_t i = 0; i < bw.bounds.size(); ++i) {
    int64_t pos = 0, neg = 0;
    const int32_t* w = &bw.weights[i * static_cast<size_t>(bw.ksize)];
    for (int32_t j = 0; j < bw.bounds[i].second; ++j) (w[j] > 0 ? pos : neg) += w[j];
    if (half + 255 * pos > INT32_MAX || half + 255 * neg < INT32_MIN) return false;
  }
  return true;
}

// One row of the horizontal pass; the source has `Step` bytes per pixel.
template <typename Acc, int Step>
void horizontal_row(const uint8_t* src, uint8_t* dst, int32_t dst_w, const BicubicWeights& bw) {
  const Acc half = Acc{1} << (kFixedBits - 1);
  const size_t ks = static_cast<size_t>(bw.ksize);
  for (int32_t x = 0; x < dst_w; ++x) {
    // bounds[x] holds the first source pixel and the tap count; the weights of output x start at x
    // * ksize, and unused slots stay 0.
    const int32_t first = bw.bounds[x].first, count = bw.bounds[x].second;
    const int32_t* w = &bw.weights[x * ks];
    const uint8_t* p = src + static_cast<size_t>(first) * Step;
    Acc r = half, g = half, b = half;
    for (int32_t j = 0; j < count; ++j, p += Step) {
      const Acc wj = w[j];
      r += wj * p[0];
      g += wj * p[1];
      b += wj * p[2];
    }
    dst[3 * x] = clamp8(r);
    dst[3 * x + 1] = clamp8(g);
    dst[3 * x + 2] = clamp8(b);
  }
}

// One output row of the vertical pass from its `count` source rows.
template <typename Acc>
void vertical_row(const uint8_t* const* rows, int32_t count, const int32_t* w, size_t row_bytes, uint8_t* dst) {
  // Works through the row in slices of 512 bytes so that the accumulators fit a fixed stack array;
  // each slice adds count weighted source rows byte by byte.
  constexpr size_t kChunk = 512;
  const Acc half = Acc{1} << (kFixedBits - 1);
  Acc acc[kChunk];
  for (size_t at = 0; at < row_bytes; at += kChunk) {
    const size_t n = std::min(kChunk, row_bytes - at);
    for (size_t i = 0; i < n; ++i) acc[i] = half;
    for (int32_t j = 0; j < count; ++j) {
      const Acc wj = w[j];
      const uint8_t* s = rows[j] + at;
      for (size_t i = 0; i < n; ++i) acc[i] += wj * s[i];
    }
    for (size_t i = 0; i < n; ++i) dst[at + i] = clamp8(acc[i]);
  }
}

using HorizontalRow = void (*)(const uint8_t*, uint8_t*, int32_t, const BicubicWeights&);
using VerticalRow = void (*)(const uint8_t* const*, int32_t, const int32_t*, size_t, uint8_t*);

// Step 4 is the RGBX layout of a decoded JPEG, whose fourth byte is skipped. 32-bit accumulators
// are used only when sums_fit_int32 shows they give the same bytes.
HorizontalRow horizontal_for(const BicubicWeights& bw, int32_t step) {
  if (step == 4) return sums_fit_int32(bw) ? horizontal_row<int32_t, 4> : horizontal_row<int64_t, 4>;
  return sums_fit_int32(bw) ? horizontal_row<int32_t, 3> : horizontal_row<int64_t, 3>;
}
VerticalRow vertical_for(const BicubicWeights& bw) {
  return sums_fit_int32(bw) ? vertical_row<int32_t> : vertical_row<int64_t>;
}

// (byte / 255 - mean) / std per channel, each step in float32.
const std::array<std::array<float, 256>, 3>& normalise_table() {
  // Built once on first use; rgb_to_input maps each byte through it. Each step is rounded to
  // float32 in this order, so every entry equals the float formula applied to one pixel.
  static const auto table = [] {
    std::array<std::array<float, 256>, 3> t{};
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) {
        float x = static_cast<float>(v);
        x = x / 255.0f;
        x = x - kImageMean[c];
        x = x / kImageStd[c];
        t[c][v] = x;
      }
    }
    return t;
  }();
  return table;
}

// Rounds v to the nearest multiple of 32, ties going to the even multiple, with 32 at least: 48
// gives 64, 80 gives 64, and 10 gives 32.
int32_t round_half_even_32(int32_t v) {
  int32_t q = v / 32;
  const int32_t r = v % 32;
  if (r > 16 || (r == 16 && (q & 1))) ++q;
  return std::max(q, 1) * 32;
}

// Bands for a parallel pass over `items`: at most one per core (up to
// kImageThreads), each at least `min_items` long.
int32_t band_count(int32_t items, int32_t min_items) {
  // With enough cores, 100 rows at a minimum of 16 give 6 bands, and 10 rows give 1.
  const unsigned cores = std::min<unsigned>(std::max(std::thread::hardware_concurrency(), 1u), kImageThreads);
  return std::clamp<int32_t>(items / min_items, 1, static_cast<int32_t>(cores));
}

// Runs f(part, begin, end) over `parts` contiguous slices of [0, items), part 0
// on the calling thread; a slice whose thread cannot start runs here too. f
// must not throw: everything it writes to is allocated beforehand.
template <typename F>
void run_in_bands(int32_t items, int32_t parts, const F& f) {
  // Slice k covers [items * k / parts, items * (k + 1) / parts): 10 items in 3 parts give 0-3, 3-6
  // and 6-10. The 64-bit product keeps items * k from overflowing.
  const auto bound = [&](int32_t k) { return static_cast<int32_t>(int64_t{items} * k / parts); };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(parts));
  for (int32_t k = 1; k < parts; ++k) {
    try {
      threads.emplace_back([&f, k, b = bound(k), e = bound(k + 1)] { f(k, b, e); });
    } catch (const std::system_error&) {
      f(k, bound(k), bound(k + 1));
    }
  }
  f(0, bound(0), bound(1));
  // Every started thread is joined before returning, so everything f refers to outlives all
  // slices.
  for (std::thread& t : threads) t.join();
}

}  // namespace

// A size of 0 allocates nothing and gives an empty buffer; a failed allocation throws bad_alloc
// rather than returning null.
PixelBuffer PixelBuffer::allocate(size_t size) {
  PixelBuffer b;
  if (size == 0) return b;
  b.data_ = static_cast<uint8_t*>(scratch_alloc_raw(size));
  if (!b.data_) throw std::bad_alloc();
  b.size_ = size;
  return b;
}

// Takes the pointer as it is, and reset later passes it to scratch_free; a null pointer gives an
// empty buffer whatever size says.
PixelBuffer PixelBuffer::adopt(uint8_t* data, size_t size) {
  PixelBuffer b;
  b.data_ = data;
  b.size_ = data ? size : 0;
  return b;
}

void PixelBuffer::reset() {
  scratch_free(data_);
  data_ = nullptr;
  size_ = 0;
}

// For each output index this gives bounds = {first source index, tap count} and ksize weights
// scaled to sum to about 1 << 22. Downscaling widens the kernel by the scale factor: in 4, out 2
// gives scale 2, support 4 and ksize 9, while upscaling from 2 to 4 keeps support 2 and ksize 5.
BicubicWeights bicubic_weights(int32_t in_size, int32_t out_size) {
  BicubicWeights bw;
  if (in_size < 1 || out_size < 1) return bw;
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  const double filterscale = std::max(scale, 1.0);
  const double support = 2.0 * filterscale;
  bw.ksize = static_cast<int32_t>(std::ceil(support)) * 2 + 1;
  const size_t ks = static_cast<size_t>(bw.ksize);
  bw.bounds.resize(static_cast<size_t>(out_size));
  bw.weights.assign(static_cast<size_t>(out_size) * ks, 0);
  std::vector<double> k(ks);
  for (int32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    // first and last are clamped to the source, so outputs near an edge get fewer taps. For in 4,
    // out 2, output 0 has center 1.0; first is int(-2.5) = -2, clamped to 0, and last is int(5.5)
    // = 5, clamped to 4, giving 4 taps.
    int32_t first = static_cast<int32_t>(center - support + 0.5);
    if (first < 0) first = 0;
    int32_t last = static_cast<int32_t>(center + support + 0.5);
    if (last > in_size) last = in_size;
    const int32_t count = last - first;
    bw.bounds[i] = {first, count};
    double sum = 0.0;
    for (int32_t j = 0; j < count; ++j) {
      const double x = std::fabs((first + j - center + 0.5) / filterscale);
      k[j] = bicubic_kernel(x);
      sum += k[j];
    }
    // A zero sum leaves that output's weights at 0 instead of dividing by zero.
    if (sum == 0.0) continue;
    int32_t* w = &bw.weights[i * ks];
    for (int32_t j = 0; j < count; ++j) {
      const double v = k[j] / sum * 4194304.0;
      // Rounds half away from zero, so the rounded weights need not add up to exactly 1 << 22.
      w[j] = static_cast<int32_t>(v < 0.0 ? v - 0.5 : v + 0.5);
    }
  }
  return bw;
}

// Each side is first rounded to a multiple of 32; if the area then falls outside the pixel budget,
// both sides are rescaled by one factor taken from the original size. 1920 x 1080 gives 1920 x
// 1088. 100 x 100 rounds to 96 x 96, which is too small, so beta 2.56 gives 256 x 256. 4000 x 3000
// gives beta of about 1.80 and 2208 x 1632.
ImageSize smart_resize_size(int32_t width, int32_t height) {
  int64_t h = round_half_even_32(height);
  int64_t w = round_half_even_32(width);
  const double hd = static_cast<double>(height), wd = static_cast<double>(width);
  if (h * w > kMaxResizedPixels) {
    const double beta = std::sqrt(hd * wd / static_cast<double>(kMaxResizedPixels));
    h = std::max<int64_t>(32, static_cast<int64_t>(std::floor(hd / beta / 32.0)) * 32);
    w = std::max<int64_t>(32, static_cast<int64_t>(std::floor(wd / beta / 32.0)) * 32);
  } else if (h * w < kMinResizedPixels) {
    const double beta = std::sqrt(static_cast<double>(kMinResizedPixels) / (hd * wd));
    h = static_cast<int64_t>(std::ceil(hd * beta / 32.0)) * 32;
    w = static_cast<int64_t>(std::ceil(wd * beta / 32.0)) * 32;
  }
  return {static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

void pack_rgb(RgbImage* img) {
  // Compacts RGBX to RGB in place from the front: the write of pixel i at 3i never passes its read
  // at 4i, so no unread byte is overwritten. The buffer is then shrunk.
  if (img->step == 3) return;
  uint8_t* p = img->pixels.data();
  const size_t count = static_cast<size_t>(img->width) * static_cast<size_t>(img->height);
  for (size_t i = 0; i < count; ++i) {
    p[3 * i] = p[4 * i];
    p[3 * i + 1] = p[4 * i + 1];
    p[3 * i + 2] = p[4 * i + 2];
  }
  img->pixels.shrink(count * 3);
  img->step = 3;
}

// Each band of output rows runs the horizontal pass row by row as its
// vertical pass first needs each source row, into a ring of ksize rows of its
// own in place of a full intermediate picture; source rows shared by two bands
// are resampled by both, so the bytes are those of two whole passes.
RgbImage resize_rgb(RgbImage&& src, int32_t width, int32_t height) {
  if (src.width == width) pack_rgb(&src);  // no horizontal pass to read 4-byte pixels
  if (src.width == width && src.height == height) return std::move(src);
  RgbImage out;
  out.width = width;
  out.height = height;
  // in_row uses the source step, so the horizontal pass reads 3- or 4-byte pixels; every row after
  // that pass has 3 bytes per pixel.
  const size_t in_row = static_cast<size_t>(src.width) * static_cast<size_t>(src.step);
  const size_t out_row = static_cast<size_t>(width) * 3;
  out.pixels = PixelBuffer::allocate(out_row * height);
  const uint8_t* in = src.pixels.data();
  uint8_t* o = out.pixels.data();

  const bool horizontal = src.width != width, vertical = src.height != height;
  BicubicWeights hw, vw;
  HorizontalRow hrow = nullptr;
  VerticalRow vrow = nullptr;
  if (horizontal) {
    hw = bicubic_weights(src.width, width);
    hrow = horizontal_for(hw, src.step);
  }
  if (vertical) {
    vw = bicubic_weights(src.height, height);
    vrow = vertical_for(vw);
  }
  const size_t ks = static_cast<size_t>(vw.ksize);
  // Bands have at least 16 output rows. Each band's ring of ksize rows and its ksize row pointers
  // are allocated here, before the bands start, because the band function must not throw.
  const int32_t parts = band_count(height, 16);
  PixelBuffer rings = horizontal && vertical ? PixelBuffer::allocate(parts * ks * out_row) : PixelBuffer();
  std::vector<const uint8_t*> row_ptrs(parts * ks);
  run_in_bands(height, parts, [&](int32_t part, int32_t y0, int32_t y1) {
    if (!vertical) {
      // With only a horizontal pass, each row goes straight from source to output.
      for (int32_t y = y0; y < y1; ++y) hrow(in + y * in_row, o + y * out_row, width, hw);
      return;
    }
    // Without a horizontal pass the rows are read in place: no ring.
    uint8_t* ring = horizontal ? rings.data() + part * ks * out_row : nullptr;
    const uint8_t** rows = row_ptrs.data() + part * ks;
    // next starts at the band's own first source row, so each band resamples its whole window,
    // including rows a neighbouring band also resamples.
    int32_t next = vw.bounds[y0].first;  // next source row for the horizontal pass
    for (int32_t y = y0; y < y1; ++y) {
      const int32_t first = vw.bounds[y].first, count = vw.bounds[y].second;
      for (int32_t j = 0; j < count; ++j) {
        const int32_t r = first + j;
        if (!horizontal) {
          rows[j] = in + r * in_row;
          continue;
        }
        // Resamples every source row up to r into ring slot row % ks. The ring keeps the last
        // ksize rows resampled, which covers the current output row's window of at most ksize
        // rows, because the windows only move forward.
        for (; next <= r; ++next) hrow(in + next * in_row, ring + (next % ks) * out_row, width, hw);
        rows[j] = ring + (r % ks) * out_row;
      }
      vrow(rows, count, &vw.weights[y * ks], out_row, o + y * out_row);
    }
  });
  // src was moved in, so its pixels are freed here and its size set to zero.
  src.pixels.reset();
  src.width = src.height = 0;
  return out;
}

namespace {

// Letterboxing: past a 200:1 aspect ratio the short side grows to a 200th of
// the long one (rounded up), the picture centred on kLetterboxFill.
ImageSize boxed_size(int32_t w, int32_t h) {
  // 1000 x 3 is about 333:1, so the short side becomes (1000 + 199) / 200 = 5, giving 1000 x 5.
  const int32_t larger = std::max(w, h), smaller = std::min(w, h);
  if (static_cast<double>(larger) / static_cast<double>(smaller) <= 200.0) return {w, h};
  const int32_t c = (larger + 199) / 200;
  return h > w ? ImageSize{c, h} : ImageSize{w, c};
}

// Floats of the patch layout of a picture resized to `size`.
size_t layout_floats(ImageSize size) {
  // A 64 x 64 picture gives 2 x 2 blocks x 4 patches x 1536 = 24576 floats; both sides are
  // multiples of 32 here.
  return static_cast<size_t>(size.height / 32) * static_cast<size_t>(size.width / 32) * 4 * kPatchFloats;
}

bool is_jpeg(const uint8_t* bytes, size_t size) { return size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8; }

bool decode_checked(const uint8_t* bytes, size_t size, RgbImage* out, std::string* error) {
  // WebP is recognised by its RIFF/WEBP header and refused before any decoding.
  if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0) {
    *error = "WebP images are not supported in this Windows build; send PNG or JPEG instead";
    return false;
  }
  // The decoder takes its length as an int, so larger inputs are refused.
  if (size > static_cast<size_t>(INT_MAX)) {
    *error = kDimensionsError;
    return false;
  }
  const char* bad = nullptr;
  if (!jpeg_segments_ok(bytes, size, &bad)) {
    *error = std::string(kDecodeFailed) + bad;
    return false;
  }
  PixelBuffer png_copy;
  // png_chunks_ok may hand back a copy of the PNG, which is then decoded in place of the given
  // bytes.
  if (!png_chunks_ok(bytes, size, &png_copy, &bad)) {
    *error = std::string(kDecodeFailed) + bad;
    return false;
  }
  if (!png_copy.empty()) {
    bytes = png_copy.data();
    size = png_copy.size();
  }
  // The decoder's colour conversion is vectorised only for 4-byte pixels, so
  // a JPEG is decoded to RGBX, which the horizontal resize pass reads as is.
  const bool jpeg = is_jpeg(bytes, size);
  const int len = static_cast<int>(size);
  int w = 0, h = 0, comp = 0;
  // Its output, which it writes in full, needs no zero-fill first: w x h
  // pixels (a JPEG's one byte more).
  struct WrittenInFull {
    ~WrittenInFull() { scratch_written_in_full(0); }
  } written_in_full;
  // When the header can be read, a declared size over the limit is refused before the decoder
  // allocates, and the expected output size is passed to scratch_written_in_full; the guard above
  // resets it to 0 on every return.
  if (stbi_info_from_memory(bytes, len, &w, &h, &comp)) {
    // Refuse a declared size before the decoder allocates for it.
    if (w < 1 || h < 1 || static_cast<int64_t>(w) * h > kMaxPixels) {
      *error = kDimensionsError;
      return false;
    }
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    scratch_written_in_full(jpeg ? pixels * 4 + 1 : pixels * 3);
  }
  uint8_t* data = stbi_load_from_memory(bytes, len, &w, &h, &comp, jpeg ? 4 : 3);
  if (!data) {
    const char* reason = stbi_failure_reason();
    *error = std::string(kDecodeFailed) + (reason && *reason ? reason : "unknown error");
    return false;
  }
  out->width = w;
  out->height = h;
  out->step = jpeg ? 4 : 3;
  out->pixels = PixelBuffer::adopt(data, static_cast<size_t>(w) * static_cast<size_t>(h) * out->step);
  // Checked again after loading because stbi_info may have failed and skipped the first check; on
  // refusal the adopted buffer stays in *out, which decode_rgb clears.
  if (w < 1 || h < 1 || static_cast<int64_t>(w) * h > kMaxPixels) {
    *error = kDimensionsError;
    return false;
  }
  const ImageSize box = boxed_size(w, h);
  if (box.width != w || box.height != h) {
    if (static_cast<int64_t>(box.width) * box.height > kMaxPixels) {
      *error = kDimensionsError;
      return false;
    }
    // Packed to 3 bytes per pixel first, since the copy below moves w * 3 bytes per row.
    pack_rgb(out);
    PixelBuffer boxed = PixelBuffer::allocate(static_cast<size_t>(box.width) * box.height * 3);
    std::memset(boxed.data(), kLetterboxFill, boxed.size());
    // Centres the picture: 1000 x 3 boxed to 1000 x 5 gives x0 = 0 and y0 = 1, leaving one fill
    // row above it and one below.
    const size_t x0 = static_cast<size_t>((box.width - w) / 2), y0 = static_cast<size_t>((box.height - h) / 2);
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(boxed.data() + ((y0 + y) * box.width + x0) * 3, out->pixels.data() + static_cast<size_t>(y) * w * 3,
                  static_cast<size_t>(w) * 3);
    out->pixels = std::move(boxed);
    out->width = box.width;
    out->height = box.height;
  }
  return true;
}

}  // namespace

// *out is emptied on entry and again on failure, so a caller never sees a partly built image.
bool decode_rgb(const uint8_t* bytes, size_t size, RgbImage* out, std::string* error) {
  *out = RgbImage{};
  const bool ok = decode_checked(bytes, size, out, error);
  if (!ok) *out = RgbImage{};
  return ok;
}

void rgb_to_input(RgbImage&& img, ImageInput* out) {
  // The image is moved into resize_rgb, which frees it; r is the resized picture with 3 bytes per
  // pixel.
  const ImageSize size = smart_resize_size(img.width, img.height);
  const RgbImage r = resize_rgb(std::move(img), size.width, size.height);
  out->grid_t = 1;
  // The grid counts 16-pixel patches: 256 x 256 gives a 16 x 16 grid with t = 1.
  out->grid_h = size.height / 16;
  out->grid_w = size.width / 16;
  // Each 32 x 32 block: four 16 x 16 patches (row-major), each R, G, B, each
  // channel twice (the temporal copies).
  const int32_t blocks_y = size.height / 32, blocks_x = size.width / 32;
  const size_t block_floats = 4 * kPatchFloats;
  out->pixel_values = ImagePixels(layout_floats(size));  // every value is written below
  const auto& norm = normalise_table();
  const size_t stride = static_cast<size_t>(size.width) * 3;
  float* values = out->pixel_values.data();
  // Bands have at least 2 block rows. Each band's output starts at its first block row x blocks_x
  // x block_floats, so the bands write ranges that do not overlap.
  run_in_bands(blocks_y, band_count(blocks_y, 2), [&](int32_t, int32_t by0, int32_t by1) {
    float* dst = values + static_cast<size_t>(by0) * blocks_x * block_floats;
    for (int32_t by = by0; by < by1; ++by) {
      for (int32_t bx = 0; bx < blocks_x; ++bx) {
        for (int sub = 0; sub < 4; ++sub) {
          const size_t y0 = static_cast<size_t>(by) * 32 + (sub >> 1) * 16;
          const size_t x0 = static_cast<size_t>(bx) * 32 + (sub & 1) * 16;
          // dst moves 512 floats per channel: 256 normalised values, then their copy.
          for (int c = 0; c < 3; ++c, dst += 512) {
            const float* t = norm[c].data();
            for (size_t y = 0; y < 16; ++y) {
              const uint8_t* s = r.pixels.data() + (y0 + y) * stride + x0 * 3 + c;
              for (size_t x = 0; x < 16; ++x) dst[y * 16 + x] = t[s[x * 3]];
            }
            std::memcpy(dst + 256, dst, 256 * sizeof(float));
          }
        }
      }
    }
  });
}

}  // namespace image_detail

namespace {

constexpr size_t kMaxBase64Chars = 89478487;

// Bytes that base64 text of this length holds at most; 0 when the length is
// refused.
size_t base64_capacity(std::string_view s) {
  // Refuses empty text, text longer than kMaxBase64Chars, and lengths that are not a multiple of
  // 4; "QQ==" gets capacity 3 even though it decodes to 1 byte.
  const size_t n = s.size();
  return n < 1 || n > kMaxBase64Chars || n % 4 != 0 ? 0 : n / 4 * 3;
}

// Strict standard base64: whole groups of four, padding only in the last one.
// `out` holds base64_capacity(s) bytes; returns the bytes written, 0 when the
// text is refused.
size_t decode_base64(std::string_view s, uint8_t* out) {
  // Maps each byte to its 6-bit value, and '=' or anything outside the standard alphabet to -1.
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  const size_t n = s.size();
  uint8_t* o = out;
  for (size_t i = 0; i < n; i += 4) {
    const int a = table[static_cast<uint8_t>(s[i])], b = table[static_cast<uint8_t>(s[i + 1])];
    // Relies on n being a positive multiple of 4, as base64_capacity ensures, so all four reads
    // stay in range; an '=' in a group's first two places is refused through the table.
    if (a < 0 || b < 0) return 0;
    const bool last = i + 4 == n;
    *o++ = static_cast<uint8_t>(a << 2 | b >> 4);
    // "xx==" yields one byte and "xxx=" two, and either form must be the last group.
    if (s[i + 2] == '=') {
      if (s[i + 3] != '=' || !last) return 0;
      continue;
    }
    const int c = table[static_cast<uint8_t>(s[i + 2])];
    if (c < 0) return 0;
    *o++ = static_cast<uint8_t>((b & 0xF) << 4 | c >> 2);
    if (s[i + 3] == '=') {
      if (!last) return 0;
      continue;
    }
    const int d = table[static_cast<uint8_t>(s[i + 3])];
    if (d < 0) return 0;
    *o++ = static_cast<uint8_t>((c & 0x3) << 6 | d);
  }
  return static_cast<size_t>(o - out);
}

const char kBadBase64[] = "invalid or oversized base64 image payload";
const char kHttpUrl[] =
    "http(s) image URLs are not fetched: this server makes no outbound requests. Send the image inline as a data: "
    "URL (data:image/png;base64,...) or as bare base64.";
const char kNotBase64Url[] = "image data URLs must use base64 encoding";

// The base64 payload of an image URL, or nullptr with the error.
const char* url_payload(std::string_view u, std::string_view* payload) {
  // http and https URLs are refused outright. A data: URL needs ";base64" between "data:" and the
  // first comma, and its payload follows that comma. Any other text is taken as bare base64.
  if (u.starts_with("http://") || u.starts_with("https://")) return kHttpUrl;
  *payload = u;
  if (u.starts_with("data:")) {
    const size_t comma = u.find(',');
    if (comma == std::string_view::npos || u.substr(5, comma - 5).find(";base64") == std::string_view::npos)
      return kNotBase64Url;
    *payload = u.substr(comma + 1);
  }
  return nullptr;
}

// image_bytes_from_url into image scratch memory.
bool url_bytes(const std::string& url, image_detail::PixelBuffer* out, std::string* error) {
  std::string_view payload;
  if (const char* e = url_payload(url, &payload)) {
    *error = e;
    return false;
  }
  // A refused length allocates nothing; the buffer is cut to the bytes actually written, which
  // padding can make up to two fewer than cap.
  const size_t cap = base64_capacity(payload);
  *out = cap ? image_detail::PixelBuffer::allocate(cap) : image_detail::PixelBuffer();
  const size_t n = cap ? decode_base64(payload, out->data()) : 0;
  if (n == 0) {
    out->reset();
    *error = kBadBase64;
    return false;
  }
  out->shrink(n);
  return true;
}

}  // namespace

int32_t max_images() {
  // An unset or empty variable, or a value parse_int32 refuses or that is 0 or less, gives
  // kDefaultMaxImages; larger values are capped, so "300" gives 256.
  const std::optional<std::string> text = platform::env_get(kMaxImagesEnv);
  if (!text || text->empty()) return kDefaultMaxImages;
  const platform::ParsedInt p = platform::parse_int32(*text);
  if (!p.whole(*text) || p.value <= 0) return kDefaultMaxImages;
  return std::min<int32_t>(p.value, 256);
}

bool image_bytes_from_url(const std::string& url, std::vector<uint8_t>* out, std::string* error) {
  error->clear();
  image_detail::PixelBuffer bytes;
  if (!url_bytes(url, &bytes, error)) {
    // Swapping with a temporary empties out and releases its capacity.
    std::vector<uint8_t>().swap(*out);
    return false;
  }
  // Copied out of scratch memory; bytes is freed on return.
  out->assign(bytes.data(), bytes.data() + bytes.size());
  return true;
}

// On failure *out is left as it was and error says why.
bool decode_image(const std::vector<uint8_t>& bytes, ImageInput* out, std::string* error) {
  error->clear();
  image_detail::RgbImage img;
  if (!image_detail::decode_rgb(bytes.data(), bytes.size(), &img, error)) return false;
  image_detail::rgb_to_input(std::move(img), out);
  return true;
}

bool extract_images(const nlohmann::ordered_json& messages, std::vector<ImageInput>* out, std::string* error) {
  MutexLock lock(image_input_mutex);
  out->clear();
  error->clear();
  // A messages value that is not an array holds no images: the result is true with out empty.
  if (!messages.is_array()) return true;

  // Pointers into `messages`: a payload may be tens of MB, so none is copied.
  std::vector<const std::string*> urls;
  // This first pass only checks and collects, so a bad part anywhere is refused before any
  // decoding starts.
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const auto type_it = part.find("type");
      const std::string type = type_it != part.end() && type_it->is_string() ? type_it->get<std::string>() : "";
      // Video in any form is refused, whether it is named by type or by a video or video_url key.
      if (type == "video" || type == "input_video" || part.contains("video") || part.contains("video_url")) {
        *error = "video input is not supported";
        return false;
      }
      if (type == "input_image") {
        const auto file_id = part.find("file_id");
        if (file_id != part.end() && !file_id->is_null()) {
          *error = "image file_id input is not supported; send an inline base64 image";
          return false;
        }
      }
      // image_url is used over image when both are present; a part with neither is skipped unless
      // its type marks it as an image.
      auto value = part.find("image_url");
      if (value == part.end()) value = part.find("image");
      if (value == part.end()) {
        if (type == "image" || type == "input_image") {
          *error = "image content requires image_url";
          return false;
        }
        continue;
      }
      const std::string* url = nullptr;
      if (value->is_string()) {
        url = &value->get_ref<const std::string&>();
      } else if (value->is_object()) {
        const auto u = value->find("url");
        if (u != value->end() && u->is_string()) url = &u->get_ref<const std::string&>();
      }
      if (!url) {
        *error = "image_url must be a string or an object with a string url";
        return false;
      }
      urls.push_back(url);
      // The limit is read again for each image, and the request fails as soon as one image more
      // than the limit is found.
      const int32_t limit = max_images();
      if (urls.size() > static_cast<size_t>(limit)) {
        *error = "a request may contain at most " + std::to_string(limit) + " images";
        return false;
      }
    }
  }

  out->reserve(urls.size());
  for (const std::string* url : urls) {
    image_detail::PixelBuffer bytes;
    // In this second pass, images are decoded in order and each payload's bytes are freed before
    // the next is decoded.
    if (!url_bytes(*url, &bytes, error)) return false;
    image_detail::RgbImage img;
    ImageInput record;
    const bool ok = image_detail::decode_rgb(bytes.data(), bytes.size(), &img, error);
    bytes.reset();  // the file's bytes are done with once decoded
    if (!ok) return false;
    image_detail::rgb_to_input(std::move(img), &record);
    out->push_back(std::move(record));
  }
  return true;
}
