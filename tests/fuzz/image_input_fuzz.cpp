// Fuzzes image input. The first byte picks the road: 0 decodes the rest as
// image bytes, 1 sends the rest through extract_images as a base64 data URL,
// anything else uses the rest as the image URL text itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/image_input.h"
#include "image/image_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string err;
  if (data[0] == 0) {
    ImageInput in;
    decode_image(image_test::bytes(rest), &in, &err);
    return 0;
  }
  const std::string url = data[0] == 1 ? "data:image/jpeg;base64," + image_test::base64(rest) : rest;
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "user"}, {"content", {{{"type", "image_url"}, {"image_url", {{"url", url}}}}}}});
  std::vector<ImageInput> out;
  extract_images(messages, &out, &err);
  return 0;
}
