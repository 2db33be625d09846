// image_dump [--size WxH] [--decoded FILE] [--resized FILE] INPUT
// Decodes INPUT (PNG/JPEG) as a request image, letterboxes and resizes it
// (to the smart-resize size, or WxH), and prints the sizes, the patch grid
// and the pad-token count. --decoded writes the RGB bytes the resize reads,
// --resized the RGB bytes it produces.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/image_input_internal.h"

using namespace image_detail;

namespace {

// Writes 3 bytes per pixel, whatever the picture's step: the resize reads a
// JPEG's 4-byte pixels as they are.
bool write_file(const std::string& path, const RgbImage& img) {
  std::string rgb;
  rgb.reserve(img.pixels.size());
  for (size_t i = 0; i < img.pixels.size(); i += static_cast<size_t>(img.step))
    rgb.append(reinterpret_cast<const char*>(img.pixels.data()) + i, 3);
  std::ofstream f(path, std::ios::binary);
  f.write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(f);
}

int usage() {
  std::fprintf(stderr, "usage: image_dump [--size WxH] [--decoded FILE] [--resized FILE] INPUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, decoded_path, resized_path;
  int32_t want_w = 0, want_h = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--size" || a == "--decoded" || a == "--resized") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--decoded") decoded_path = v;
      else if (a == "--resized") resized_path = v;
      else if (std::sscanf(v.c_str(), "%dx%d", &want_w, &want_h) != 2 || want_w < 1 || want_h < 1) return usage();
    } else if (input.empty() && !a.starts_with("--")) {
      input = a;
    } else {
      return usage();
    }
  }
  if (input.empty()) return usage();

  std::ifstream f(input, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "image_dump: cannot open %s\n", input.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  RgbImage img;
  std::string error;
  if (!decode_rgb(bytes.data(), bytes.size(), &img, &error)) {
    std::fprintf(stderr, "image_dump: %s\n", error.c_str());
    return 1;
  }
  std::printf("decoded %d %d\n", img.width, img.height);
  if (!decoded_path.empty() && !write_file(decoded_path, img)) return 1;

  ImageSize size = smart_resize_size(img.width, img.height);
  if (want_w > 0) size = {want_w, want_h};
  const RgbImage resized = resize_rgb(std::move(img), size.width, size.height);
  std::printf("resized %d %d\n", resized.width, resized.height);
  if (want_w == 0) {
    std::printf("grid 1 %d %d\n", size.height / 16, size.width / 16);
    std::printf("pad_tokens %d\n", size.height / 32 * (size.width / 32));
  }
  if (!resized_path.empty() && !write_file(resized_path, resized)) return 1;
  return 0;
}
