// Stages of image decoding, open to tests, the developer tool and benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/image_input.h"
#include "image/image_pixels.h"

namespace image_detail {

// Scratch memory of the image path. Blocks of kScratchMinArena bytes and more
// come from one arena per process: kArenaBytes of address space, backed as
// pictures need it and kept between requests, so a repeated picture of the
// same or a smaller size touches no new page. After kArenaIdle without a
// block in use its memory goes back; so it does once empty after a picture
// that did not fit (such blocks get pages of their own). Smaller blocks come
// from malloc. Safe from any thread.
//
// The bound holds the pixel budget's patch layout (84.4 MiB) beside the
// decode of a 12-megapixel picture with its file: its decoded pixels and the
// decoder's planes or inflated rows.
inline constexpr size_t kScratchMinArena = size_t{1} << 20;
inline constexpr size_t kArenaBytes = size_t{256} << 20;
inline constexpr std::chrono::seconds kArenaIdle{60};
// Zero-filled, as new pages are: no byte of an earlier picture can show
// through a decoder that reads what it never wrote. The exception is the
// size announced by scratch_written_in_full on this thread.
void* scratch_alloc(size_t size);
// Bytes left as they are, for buffers written in full before they are read.
void* scratch_alloc_raw(size_t size);
// Grows in place when the space after the block is free; never shrinks.
// Bytes past the old size are zero.
void* scratch_realloc(void* p, size_t size);
void scratch_free(void* p);
// The decoder's allocations of `size` bytes on this thread (its output,
// which it writes in full) skip the zero-fill; 0 ends it.
void scratch_written_in_full(size_t size);
// Bytes of memory the arena holds.
size_t scratch_arena_bytes();
// Drops the arena's memory when no block is in use and the last use is
// kArenaIdle before `now`, as the arena's own watcher thread does on the
// clock; tests pass a time of their own.
bool scratch_drop_if_idle(std::chrono::steady_clock::time_point now);

// Owned scratch bytes: lets the decoder's own buffer be taken over without a
// copy, and our pass buffers skip zero-filling.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  ~PixelBuffer() { reset(); }
  PixelBuffer(PixelBuffer&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  PixelBuffer& operator=(PixelBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
    }
    return *this;
  }
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Uninitialised bytes; throws std::bad_alloc when memory is short.
  static PixelBuffer allocate(size_t size);
  // Takes ownership of a scratch_alloc buffer (the decoder allocates with it).
  static PixelBuffer adopt(uint8_t* data, size_t size);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void reset();
  // Keeps the first `size` bytes (the block itself stays whole).
  void shrink(size_t size) { size_ = std::min(size, size_); }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Row-major, `step` bytes per pixel: R, G, B, and for step 4 an unused byte
// (the decoder's fast JPEG output).
struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t step = 3;
  PixelBuffer pixels;
};

// Packs a step-4 picture to 3 bytes per pixel in place.
void pack_rgb(RgbImage* img);

// One resize axis: per output index the first source index and the number of
// taps used, and ksize weights with 22 fraction bits (unused taps are 0).
struct BicubicWeights {
  int32_t ksize = 0;
  std::vector<std::pair<int32_t, int32_t>> bounds;
  std::vector<int32_t> weights;
};

struct ImageSize {
  int32_t width = 0;
  int32_t height = 0;
};

inline constexpr float kImageMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float kImageStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

BicubicWeights bicubic_weights(int32_t in_size, int32_t out_size);

// Target size of the smart resize for a picture of width x height (both >= 1):
// multiples of 32 within the pixel budget.
ImageSize smart_resize_size(int32_t width, int32_t height);

// Bicubic resample to width x height (3 bytes per pixel): horizontal pass,
// then vertical, in bands of rows over up to kImageThreads threads. `src` is
// released when done.
inline constexpr int32_t kImageThreads = 8;
RgbImage resize_rgb(RgbImage&& src, int32_t width, int32_t height);

// Walks a JPEG's marker segments as the decoder meets them and refuses what
// would make it overrun its tables or read tables it never set: a segment
// longer than the data, a DHT whose counts sum to more than 256 or to more
// than its segment holds, and a scan using a quantization or Huffman table
// not defined before it. Other bytes pass (the decoder judges them). On
// refusal *reason gets a short text.
bool jpeg_segments_ok(const uint8_t* bytes, size_t size, const char** reason);

// Walks a PNG's chunks as the decoder meets them, up to its end chunk, and
// mends two things the decoder does with image-data chunks before it reads
// them: it grows its buffer to a chunk's declared length (refused here with
// the decoder's own "outofdata" when the file does not hold that many bytes),
// and it copies an empty chunk that comes before any data into a buffer it
// has not allocated (a copy to a null pointer, which the compiler may take as
// proof the buffer exists). Empty chunks hold nothing: when there are such,
// *copy gets the file without them. Other bytes pass; not a PNG passes.
bool png_chunks_ok(const uint8_t* bytes, size_t size, PixelBuffer* copy, const char** reason);

// Decodes PNG/JPEG bytes into RGB (JPEG: step 4) and letterboxes extreme
// aspect ratios.
bool decode_rgb(const uint8_t* bytes, size_t size, RgbImage* out, std::string* error);

// Smart-resizes `img` (consumed) and writes the normalised patch layout over
// out->pixel_values, sized for it.
void rgb_to_input(RgbImage&& img, ImageInput* out);

}  // namespace image_detail
