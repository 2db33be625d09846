// Image decoding stages on one picture: decode, resize, patch layout, and the
// whole request path. The picture comes from TAVRIN_BENCH_IMAGE (see
// bench/image_input_compare.py, which makes a 4000 x 3000 JPEG and times
// Pillow on it in the same run). Stages use helper threads: times are wall
// time, with the CPU time of the whole process beside them.
#include "image/image_input.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "image/image_input_internal.h"
#include "platform/env.h"

using namespace image_detail;

namespace {

const std::vector<uint8_t>& image_file() {
  static const std::vector<uint8_t> bytes = [] {
    const std::string path = platform::env_value("TAVRIN_BENCH_IMAGE");
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

// Peak and current resident set of this process, in MB (Linux; 0 elsewhere).
double status_mb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return 0;
}

bool decoded(RgbImage* img, benchmark::State& state) {
  std::string err;
  if (image_file().empty() || !decode_rgb(image_file().data(), image_file().size(), img, &err)) {
    state.SkipWithError(("set TAVRIN_BENCH_IMAGE to a PNG/JPEG file " + err).c_str());
    return false;
  }
  return true;
}

RgbImage copy_of(const RgbImage& img) {
  RgbImage c;
  c.width = img.width;
  c.height = img.height;
  c.pixels = PixelBuffer::allocate(img.pixels.size());
  std::memcpy(c.pixels.data(), img.pixels.data(), img.pixels.size());
  return c;
}

void BM_Decode(benchmark::State& state) {
  RgbImage img;
  if (!decoded(&img, state)) return;
  for (auto _ : state) {
    std::string err;
    decode_rgb(image_file().data(), image_file().size(), &img, &err);
    benchmark::DoNotOptimize(img.pixels.data());
  }
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime();

void BM_Resize(benchmark::State& state) {
  RgbImage src;
  if (!decoded(&src, state)) return;
  const ImageSize size = smart_resize_size(src.width, src.height);
  state.SetLabel(std::to_string(src.width) + "x" + std::to_string(src.height) + " -> " + std::to_string(size.width) +
                 "x" + std::to_string(size.height));
  for (auto _ : state) {
    state.PauseTiming();
    RgbImage work = copy_of(src);
    state.ResumeTiming();
    RgbImage out = resize_rgb(std::move(work), size.width, size.height);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime();

void BM_Patches(benchmark::State& state) {
  RgbImage src;
  if (!decoded(&src, state)) return;
  const ImageSize size = smart_resize_size(src.width, src.height);
  const RgbImage resized = resize_rgb(std::move(src), size.width, size.height);
  for (auto _ : state) {
    state.PauseTiming();
    RgbImage work = copy_of(resized);
    ImageInput in;
    state.ResumeTiming();
    rgb_to_input(std::move(work), &in);  // already at its size: layout only
    benchmark::DoNotOptimize(in.pixel_values.data());
  }
}
BENCHMARK(BM_Patches)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime();

// The whole path of one image; run alone to read the peak resident set.
void BM_DecodeImage(benchmark::State& state) {
  const double before = status_mb("VmRSS:");
  for (auto _ : state) {
    ImageInput in;
    std::string err;
    if (!decode_image(image_file(), &in, &err)) state.SkipWithError(("set TAVRIN_BENCH_IMAGE: " + err).c_str());
    benchmark::DoNotOptimize(in.pixel_values.data());
  }
  state.counters["rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = status_mb("VmHWM:");
}
BENCHMARK(BM_DecodeImage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->MeasureProcessCPUTime();

// A request with N copies of the picture: what the records keep after the
// image mutex is released.
void BM_ExtractImages(benchmark::State& state) {
  std::string url = "data:image/jpeg;base64,";
  {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::vector<uint8_t>& b = image_file();
    size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
      const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
      for (int k = 18; k >= 0; k -= 6) url += abc[(v >> k) & 63];
    }
    if (i + 1 == b.size()) url += std::string{abc[b[i] >> 2], abc[(b[i] & 3) << 4], '=', '='};
    if (i + 2 == b.size())
      url += std::string{abc[b[i] >> 2], abc[((b[i] & 3) << 4) | (b[i + 1] >> 4)], abc[(b[i + 1] & 15) << 2], '='};
  }
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  for (int64_t i = 0; i < state.range(0); ++i)
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
  const nlohmann::ordered_json messages = {{{"role", "user"}, {"content", content}}};
  const double before = status_mb("VmRSS:");
  double held = 0;
  size_t floats = 0;
  for (auto _ : state) {
    std::vector<ImageInput> out;
    std::string err;
    if (!extract_images(messages, &out, &err)) state.SkipWithError(err.c_str());
    held = status_mb("VmRSS:") - before;
    floats = 0;
    for (const ImageInput& in : out) floats += in.pixel_values.size();
  }
  state.counters["records_MB"] = static_cast<double>(floats) * 4 / 1048576.0;
  state.counters["rss_held_MB"] = held;
  state.counters["peak_rss_MB"] = status_mb("VmHWM:");
}
BENCHMARK(BM_ExtractImages)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
