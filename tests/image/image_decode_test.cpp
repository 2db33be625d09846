// Decoding, letterboxing, resize sizes and the patch layout of request images.
#include <chrono>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "image/image_input.h"
#include "image/image_input_internal.h"
#include "image_test_util.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

using namespace image_detail;
using image_test::bytes;

namespace {

TEST(ImageSizes, SmartResizeMatchesRoundingAndBudget) {
  struct Case {
    int32_t w, h, want_w, want_h;
  };
  // Expected values from a few lines of Python (round is half-to-even).
  const Case cases[] = {
      {1, 1, 256, 256},         {100, 100, 256, 256},      {448, 448, 448, 448},
      {3000, 2000, 2336, 1536}, {1920, 1080, 1920, 1088},  {4000, 3000, 2208, 1632},
      {1008, 1008, 1024, 1024}, {1040, 1040, 1024, 1024},  // 31.5 and 32.5 both round to 32
      {1500, 48, 1504, 64},     {1500, 80, 1504, 64},      // 1.5 -> 2, 2.5 -> 2
      {10000, 50, 9984, 64},    {21, 4001, 32, 4000},      {200, 1, 3648, 32},
      {7, 5, 320, 224},         {12345, 6789, 2560, 1408}, {33, 2000, 64, 2016},
  };
  // Each side is divided by 32, rounded half-to-even and multiplied back, then scaled to fit the
  // size limits. For example, 1080 / 32 = 33.75 rounds to 34, giving 1088, while 1920 / 32 = 60
  // stays 1920. Tiny inputs such as 1 x 1 grow to 256 x 256, and large ones like 3000 x 2000
  // shrink to 2336 x 1536.
  for (const Case& c : cases) {
    const ImageSize s = smart_resize_size(c.w, c.h);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(ImageWeights, UnchangedAxisIsIdentityAndRowsSumToOne) {
  // The weights are fixed point with 1 << 22 as one. At equal sizes, each output row must put the
  // whole weight on its own source index and zero elsewhere.
  const BicubicWeights same = bicubic_weights(7, 7);
  for (int32_t i = 0; i < 7; ++i) {
    int64_t at_i = 0, elsewhere = 0;
    // bounds[i] is the first source index and the tap count for output i. Each output's weights
    // form one row of ksize entries.
    for (int32_t j = 0; j < same.bounds[i].second; ++j) {
      const int64_t w = same.weights[static_cast<size_t>(i) * same.ksize + j];
      (same.bounds[i].first + j == i ? at_i : elsewhere) += w < 0 ? -w : w;
    }
    EXPECT_EQ(at_i, 1 << 22) << i;
    EXPECT_EQ(elsewhere, 0) << i;
  }
  // Downscaling widens the kernel; weights stay normalised within rounding.
  const BicubicWeights down = bicubic_weights(3000, 97);
  // For 3000 to 97, 6000 / 97 is about 61.9, which rounds up to 62, so ksize is 62 * 2 + 1 = 125.
  EXPECT_EQ(down.ksize, static_cast<int32_t>(std::ceil(2.0 * 3000 / 97)) * 2 + 1);
  for (int32_t i = 0; i < 97; ++i) {
    int64_t sum = 0;
    for (int32_t j = 0; j < down.ksize; ++j) sum += down.weights[static_cast<size_t>(i) * down.ksize + j];
    // Each tap can round by one unit, so a row may miss 1 << 22 by up to ksize.
    EXPECT_NEAR(sum, 1 << 22, down.ksize) << i;
    EXPECT_LE(down.bounds[i].first + down.bounds[i].second, 3000);
  }
}

// A 256 x 256 picture needs no resize: every float can be traced to its pixel.
TEST(ImageLayout, PatchOrderTemporalCopiesAndValues) {
  // Red holds x, green holds y and blue holds (x + y) & 255, so the value at every index can be
  // traced back to one pixel.
  auto code = [](uint32_t x, uint32_t y, int c) { return c == 0 ? x : c == 1 ? y : (x + y) & 255; };
  ImageInput in;
  std::string err;
  ASSERT_TRUE(decode_image(bytes(image_test::rgb_png(256, 256, code)), &in, &err)) << err;
  EXPECT_EQ(in.grid_t, 1);
  EXPECT_EQ(in.grid_h, 16);
  EXPECT_EQ(in.grid_w, 16);
  EXPECT_EQ(in.grid_t * in.grid_h * in.grid_w / 4, 64);
  // Each patch holds 3 channels, times 2 temporal copies, times 16 x 16 pixels, which is 1536
  // floats. The 256 x 256 image gives a 16 x 16 grid of patches.
  ASSERT_EQ(in.pixel_values.size(), 16u * 16u * 1536u);

  // Exact float32 results of (byte / 255 - mean) / std for bytes 0, 127, 255.
  const float pinned[3][3] = {{-0x1.cad1b8p+0f, 0x1.f9c124p-5f, 0x1.ee2a82p+0f},
                              {-0x1.c0897p+0f, 0x1.3b2a62p-3f, 0x1.0995cap+1f},
                              {-0x1.7aefbp+0f, 0x1.4d8bccp-2f, 0x1.12accp+1f}};
  const int pinned_bytes[3] = {0, 127, 255};
  int pinned_seen = 0;
  float value_of[3][256];
  bool known[3][256] = {};
  for (size_t i = 0; i < in.pixel_values.size(); ++i) {
    // Inside a patch, each channel takes 512 floats: two copies of the 256 pixels in row-major
    // order.
    const size_t p = i / 1536, c = i % 1536 / 512, x = i % 16, y = i % 256 / 16;
    // Patches come in 2 x 2 groups, with p % 2 for left or right, p / 2 % 2 for top or bottom, and
    // p / 4 numbering 32-pixel blocks across an 8 x 8 grid.
    const size_t lr = p % 2, tb = p / 2 % 2, block = p / 4, by = block / 8, bx = block % 8;
    const uint32_t px = static_cast<uint32_t>(bx * 32 + lr * 16 + x), py = static_cast<uint32_t>(by * 32 + tb * 16 + y);
    const uint32_t b = code(px, py, static_cast<int>(c));
    const float v = in.pixel_values[i];
    if (i % 512 >= 256) {
      ASSERT_EQ(v, in.pixel_values[i - 256]) << "temporal copy at " << i;
    }
    if (!known[c][b]) {
      known[c][b] = true;
      value_of[c][b] = v;
    }
    ASSERT_EQ(v, value_of[c][b]) << "index " << i << " should hold pixel (" << px << "," << py << ") channel " << c;
    for (int k = 0; k < 3; ++k) {
      // i % 512 equal to y * 16 + x picks the first temporal copy. The second copy is already
      // checked to equal it.
      if (static_cast<int>(b) == pinned_bytes[k] && i % 512 == 0 + (y * 16 + x)) {
        ASSERT_EQ(v, pinned[c][k]) << "channel " << c << " byte " << b;
        ++pinned_seen;
      }
    }
  }
  // Monotonic in the byte, so equal floats mean equal bytes: positions are right.
  for (int c = 0; c < 3; ++c)
    for (int b = 1; b < 256; ++b)
      if (known[c][b] && known[c][b - 1]) {
        EXPECT_LT(value_of[c][b - 1], value_of[c][b]);
      }
  EXPECT_GT(pinned_seen, 0);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(value_of[c][pinned_bytes[k]], pinned[c][k]) << c << " " << k;
}

// Grey is copied into all three channels. Alpha is dropped without blending, so colour under zero
// alpha is kept. 16-bit samples keep their high byte, so 0x1234 becomes 0x12. The colour types
// follow PNG: 0 is grey, 4 is grey with alpha, 6 is RGBA and 2 is RGB.
TEST(ImageDecode, ChannelsAreExpandedDroppedOrNarrowed) {
  struct Case {
    const char* name;
    int depth, color_type;
    std::vector<uint8_t> samples;  // two pixels, one row
    std::vector<uint8_t> rgb;
  };
  const Case cases[] = {
      {"grey", 8, 0, {0, 200}, {0, 0, 0, 200, 200, 200}},
      {"grey+alpha", 8, 4, {10, 0, 20, 255}, {10, 10, 10, 20, 20, 20}},
      {"rgba keeps colour under zero alpha", 8, 6, {1, 2, 3, 0, 4, 5, 6, 128}, {1, 2, 3, 4, 5, 6}},
      {"16-bit rgb keeps the high byte",
       16,
       2,
       {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00, 0x00, 0xFF, 0x80, 0x80, 0x7F, 0xFF},
       {0x12, 0xAB, 0xFF, 0x00, 0x80, 0x7F}},
  };
  for (const Case& c : cases) {
    const std::string file = image_test::png(2, 1, c.depth, c.color_type, c.samples);
    RgbImage img;
    std::string err;
    ASSERT_TRUE(decode_rgb(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &img, &err)) << c.name << err;
    ASSERT_EQ(img.width, 2);
    ASSERT_EQ(img.height, 1);
    EXPECT_EQ(std::vector<uint8_t>(img.pixels.data(), img.pixels.data() + img.pixels.size()), c.rgb) << c.name;
  }
}

// Image-data chunks are walked before the decoder: empty ones carry nothing
// (before, between or after the data the pixels are those of the plain
// file), one that declares more bytes than the file holds is refused before
// the decoder sizes a buffer for it.
TEST(ImageDecode, PngDataChunksAreCheckedBeforeTheDecoder) {
  // plain is a 2 x 1 RGB PNG. The other files are built by splicing chunks into it.
  const std::string plain = image_test::png(2, 1, 8, 2, {1, 2, 3, 4, 5, 6});
  const std::string empty = image_test::png_chunk("IDAT", "");
  // A PNG chunk starts with a 4-byte length before its type, hence the -4. data runs from the IDAT
  // chunk to the start of IEND.
  const size_t data_at = plain.find("IDAT") - 4;
  const size_t end_at = plain.find("IEND") - 4;
  const std::string head = plain.substr(0, data_at), data = plain.substr(data_at, end_at - data_at),
                    tail = plain.substr(end_at);
  std::string huge = data;
  // Only the top byte of the big-endian length field is changed, and the data bytes stay as they
  // are.
  huge[0] = '\x7F';  // declares about 2 GB
  struct Case {
    const char* name;
    std::string file;
    const char* error;  // empty: decodes to the plain file's pixels
  };
  const Case cases[] = {
      {"empty before the data", head + empty + data + tail, ""},
      {"empty before, after and at the end", head + empty + empty + data + empty + tail + empty, ""},
      {"only an empty chunk", head + empty + tail, "no IDAT"},
      {"longer than the file", head + huge + tail, "outofdata"},
      {"longer than the file after an empty one", head + empty + huge, "outofdata"},
  };
  for (const Case& c : cases) {
    RgbImage img;
    std::string err;
    const bool ok = decode_rgb(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size(), &img, &err);
    // An empty error means the file must decode to exactly the pixels of plain.
    if (!*c.error) {
      ASSERT_TRUE(ok) << c.name << ": " << err;
      EXPECT_EQ(std::vector<uint8_t>(img.pixels.data(), img.pixels.data() + img.pixels.size()),
                (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}))
          << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(err, std::string("failed to decode image (PNG/JPEG): ") + c.error) << c.name;
    }
  }
}

// A side more than 200 times the other is padded with 127 up to a ratio of 200 and centred, and an
// odd spare row or column goes after. For example, 10000 x 10 becomes 10000 x 50, with (50 - 10) /
// 2 = 20 rows above, and 9 x 4001 gets x0 = (21 - 9) / 2 = 6.
TEST(ImageDecode, ExtremeAspectRatiosAreLetterboxedWith127) {
  struct Case {
    uint32_t w, h;
    int32_t box_w, box_h, x0, y0;
  };
  const Case cases[] = {
      {10000, 10, 10000, 50, 0, 20},  // 20 rows above, 20 below
      {9, 4001, 21, 4001, 6, 0},      // ratio 444: width (4001 + 199) / 200 = 21
      {201, 1, 201, 2, 0, 0},         // just over 200: the extra row goes below
  };
  for (const Case& c : cases) {
    auto f = [](uint32_t x, uint32_t y, int ch) { return (x * 3 + y * 5 + ch * 101) % 251; };
    const std::string file = image_test::rgb_png(c.w, c.h, f);
    RgbImage img;
    std::string err;
    ASSERT_TRUE(decode_rgb(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &img, &err)) << err;
    ASSERT_EQ(img.width, c.box_w);
    ASSERT_EQ(img.height, c.box_h);
    size_t wrong = 0;
    for (int32_t y = 0; y < img.height; ++y) {
      for (int32_t x = 0; x < img.width; ++x) {
        const bool inside =
            x >= c.x0 && x < c.x0 + static_cast<int32_t>(c.w) && y >= c.y0 && y < c.y0 + static_cast<int32_t>(c.h);
        for (int ch = 0; ch < 3; ++ch) {
          const uint32_t want = inside ? f(static_cast<uint32_t>(x - c.x0), static_cast<uint32_t>(y - c.y0), ch) : 127;
          // wrong counts every channel that differs, whether inside the picture or in the 127
          // border.
          wrong += img.pixels.data()[(static_cast<size_t>(y) * img.width + x) * 3 + ch] != want;
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h;
  }
  // The letterboxed picture then goes through the normal resize.
  ImageInput in;
  std::string err;
  ASSERT_TRUE(
      decode_image(bytes(image_test::rgb_png(10000, 10, [](uint32_t, uint32_t, int) { return 0; })), &in, &err));
  // The 10000 x 50 box resizes to 9984 x 64, matching the size table. In 16-pixel patches that is
  // 624 by 4.
  EXPECT_EQ(in.grid_h, 4);
  EXPECT_EQ(in.grid_w, 624);
}

TEST(ImageDecode, FormatAndSizeFailures) {
  const std::string kDims = "image dimensions are invalid or too large";
  const std::string kDecoder = "failed to decode image (PNG/JPEG): ";
  struct Case {
    const char* name;
    std::string file;
    std::string message;  // exact, or a prefix when it ends with ": "
  };
  const std::vector<uint8_t> one_row(100, 9);
  const std::vector<uint8_t> one_grey_row(100, 9);
  // A WebP header gets its own message. Other formats the decoder rejects get the decoder prefix
  // plus its reason. For 20000 x 20000, which check answers depends on the colour type: grey gets
  // the size message, and RGB gets the decoder's "too large".
  const Case cases[] = {
      {"webp header alone", std::string("RIFF\x10\0\0\0WEBP", 12),
       "WebP images are not supported in this Windows build; send PNG or JPEG instead"},
      {"gif", std::string("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0\x01\0\x01\0\0\x02\x02D\x01\0;", 35),
       kDecoder},
      {"bmp",
       std::string("BM:\0\0\0\0\0\0\x006\0\0\0(\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0\x04\0\0\0", 38) +
           std::string(20, '\0'),
       kDecoder},
      {"not an image", "hello, world", kDecoder},
      {"truncated png", image_test::png(4, 4, 8, 2, std::vector<uint8_t>(48, 1)).substr(0, 40), kDecoder},
      // Declared sizes are refused before the decoder allocates for them
      // (1.6 GB here); sizes the decoder itself refuses keep its reason.
      {"grey, declares 20000 x 20000", image_test::png(20000, 20000, 8, 0, one_grey_row), kDims},
      {"rgb, declares 20000 x 20000", image_test::png(20000, 20000, 8, 2, one_row), kDecoder + "too large"},
      {"declares 10001 x 10000", image_test::png(10001, 10000, 8, 2, one_row), kDims},
      // Letterboxing 1 x 600000 would give 3000 x 600000 pixels.
      {"letterbox too large", image_test::png(1, 600000, 8, 0, std::vector<uint8_t>(600000, 5)), kDims},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    ImageInput in;
    std::string err;
    EXPECT_FALSE(decode_image(bytes(c.file), &in, &err)) << c.name;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(c.message) && err.size() > c.message.size()) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.message) << c.name;
    }
    // Each refusal must come back quickly, which shows no buffer was built for the declared size.
    EXPECT_LT(seconds, 2.0) << c.name;
    // A failed decode leaves pixel_values empty.
    EXPECT_TRUE(in.pixel_values.empty()) << c.name;
  }
}

// A baseline JPEG of 16 x 16 with a colour gradient.
std::string small_jpeg() {
  std::vector<uint8_t> rgb;
  // i * (c + 1) is cut to 8 bits, so the three channels step at different rates across the 256
  // pixels.
  for (int i = 0; i < 16 * 16; ++i)
    for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>(i * (c + 1)));
  std::string out;
  // The writer calls back with ctx set to &out, and each piece of the encoded file is appended to
  // that string.
  auto append = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  stbi_write_jpg_to_func(append, &out, 16, 16, 3, rgb.data(), 90);
  return out;
}

// Pictures decoded one after another share the image arena: a picture comes
// out the same after another has left its bytes there, and decoding it again
// takes no more memory. Sizes above a megabyte, so the buffers are the arena's.
TEST(ImageDecode, RepeatedPicturesGiveTheSameValuesOnReusedMemory) {
  auto jpeg = [](int w, int h, auto f) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>(f(x, y, c)));
    std::string out;
    auto append = [](void* ctx, void* data, int size) {
      static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
    };
    stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), 90);
    return out;
  };
  auto wave = [](uint32_t x, uint32_t y, int c) { return (x * 7 + y * 3 + c * 50) & 255; };
  auto checks = [](uint32_t x, uint32_t y, int c) { return ((x / 9 + y / 5) % 2) * 200 + c * 20; };
  const std::pair<std::string, std::string> pairs[] = {
      {image_test::rgb_png(1000, 700, wave), image_test::rgb_png(1100, 650, checks)},
      {jpeg(1000, 700, wave), jpeg(1100, 650, checks)},
  };
  for (const auto& [a, b] : pairs) {
    ImageInput first, other, again;
    std::string err;
    ASSERT_TRUE(decode_image(bytes(a), &first, &err)) << err;
    // kept is a copy taken before first is reset, so it survives the arena reuse that follows.
    const ImagePixels kept = first.pixel_values;
    first = ImageInput();
    ASSERT_TRUE(decode_image(bytes(b), &other, &err)) << err;
    other = ImageInput();
    // held is measured after two different pictures have gone through the arena. Decoding a again
    // must not grow it, and the == check needs bit-identical floats.
    const size_t held = scratch_arena_bytes();
    ASSERT_TRUE(decode_image(bytes(a), &again, &err)) << err;
    EXPECT_TRUE(again.pixel_values == kept);
    EXPECT_EQ(scratch_arena_bytes(), held);
  }
}

// The file without its first segment of `marker`.
std::string without_segment(const std::string& jpg, char marker) {
  const size_t at = jpg.find(std::string("\xFF") + marker);
  // A JPEG segment length is big-endian and counts its own two bytes but not the two marker bytes.
  // Skipping 2 + len bytes therefore drops the whole segment, and only the first match is removed.
  const size_t len = static_cast<uint8_t>(jpg[at + 2]) << 8 | static_cast<uint8_t>(jpg[at + 3]);
  return jpg.substr(0, at) + jpg.substr(at + 2 + len);
}

// Huffman tables that would overrun the decoder's arrays, scans that use
// tables never defined, and segment lengths beyond the data are refused
// before the decoder sees them; tables at the limit pass.
TEST(ImageDecode, JpegSegmentsAreCheckedBeforeTheDecoder) {
  const std::string jpg = small_jpeg();
  ASSERT_EQ(jpg.substr(0, 2), "\xFF\xD8");
  ASSERT_EQ(jpg.substr(jpg.size() - 2), "\xFF\xD9");
  const std::string soi = jpg.substr(0, 2), after_soi = jpg.substr(2);
  const std::string body = jpg.substr(0, jpg.size() - 2), eoi = jpg.substr(jpg.size() - 2);
  const std::string kBadDht = "failed to decode image (PNG/JPEG): bad DHT header";
  const std::string kBadLength = "failed to decode image (PNG/JPEG): bad segment length";
  // Each vector holds the 16 per-length code counts of a Huffman table. all_255 declares 4080
  // values and half_255 declares 2040, both past the at_256 case of 256 that passes. ten declares
  // 10 values but the segment carries 9.
  std::vector<uint8_t> all_255(16, 255), half_255(16, 0), at_256(16, 0), ten(16, 0);
  std::fill(half_255.begin() + 8, half_255.end(), 255);
  at_256[7] = 255;  // 255 codes of 8 bits and one of 9: 256 values
  at_256[8] = 1;
  ten[3] = 10;
  struct Case {
    const char* name;
    std::string file;
    std::string message;  // "" decodes
  };
  const Case cases[] = {
      {"counts all 255", soi + image_test::jpeg_dht(all_255, 4080) + after_soi, kBadDht},
      {"eight 0 then eight 255", soi + image_test::jpeg_dht(half_255, 2040) + after_soi, kBadDht},
      {"counts beyond the segment", soi + image_test::jpeg_dht(ten, 9) + after_soi, kBadDht},
      {"table header cut by the segment", soi + std::string("\xFF\xC4\x00\x07\x00\x01\x01\x01\x01", 9) + after_soi,
       kBadDht},
      {"bad table after the scan", body + image_test::jpeg_dht(all_255, 4080) + eoi, kBadDht},
      {"bad table behind fill bytes", soi + "\xFF\xFF" + image_test::jpeg_dht(half_255, 2040) + after_soi, kBadDht},
      {"segment longer than the data", soi + std::string("\xFF\xE0\x40\x00JFIF", 8), kBadLength},
      {"length cut off", soi + "\xFF\xDB", kBadLength},
      {"no quantization tables", without_segment(jpg, '\xDB'),
       "failed to decode image (PNG/JPEG): missing quantization table"},
      {"no Huffman tables", without_segment(jpg, '\xC4'), "failed to decode image (PNG/JPEG): missing Huffman table"},
      {"256 values, replaced by the file's own tables", soi + image_test::jpeg_dht(at_256, 256) + after_soi, ""},
      {"the file as written", jpg, ""},
  };
  for (const Case& c : cases) {
    ImageInput in;
    std::string err;
    // Success is expected exactly when no message is given, and err must then stay empty.
    EXPECT_EQ(decode_image(bytes(c.file), &in, &err), c.message.empty()) << c.name;
    EXPECT_EQ(err, c.message) << c.name;
  }
}

}  // namespace
