// Stages of image decoding, open to tests, the developer tool and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "prompt/image_input.h"

namespace image_detail {

// Scratch memory of the image path: the decoder's allocations and our pass
// buffers. Freed blocks of kScratchMinKept bytes and more are kept, up to
// kScratchKeptBytes in all, and handed out again zeroed; the rest goes back
// to malloc. Safe from any thread.
inline constexpr size_t kScratchMinKept = size_t{1} << 20;
inline constexpr size_t kScratchKeptBytes = size_t{24} << 20;
void* scratch_alloc(size_t size);
void* scratch_realloc(void* p, size_t size);  // never shrinks the block
void scratch_free(void* p);
// A zeroed block for an allocation about to come, its pages touched on
// another thread: scratch_expect(size) announces it, then scratch_prepare(size)
// (on that thread) makes and adds it. Meanwhile an allocation it would serve
// waits for it. It may take the kept bytes past the bound until scratch_trim.
void scratch_expect(size_t size);
void scratch_prepare(size_t size);
// Frees kept blocks, largest first, until the bound holds.
void scratch_trim();
size_t scratch_kept_bytes();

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
bool png_chunks_ok(const uint8_t* bytes, size_t size, std::vector<uint8_t>* copy, const char** reason);

// Decodes PNG/JPEG bytes into RGB (JPEG: step 4) and letterboxes extreme
// aspect ratios. `layout`, when given, is sized for the picture's patch
// layout on a second thread while the decoder runs (emptied on failure).
bool decode_rgb(const uint8_t* bytes, size_t size, RgbImage* out, std::string* error,
                std::vector<float>* layout = nullptr);

// Smart-resizes `img` (consumed) and writes the normalised patch layout over
// out->pixel_values, sized for it.
void rgb_to_input(RgbImage&& img, ImageInput* out);

}  // namespace image_detail
