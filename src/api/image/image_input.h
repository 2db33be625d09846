// Image input: collects the images of a request's messages (inline base64 or
// "data:" URLs, PNG or JPEG), decodes, resizes and normalises them into patch
// tensors for the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "image/image_pixels.h"

// One decoded picture as the engine takes it.
struct ImageInput {
  int32_t grid_t = 1;  // temporal patches
  int32_t grid_h = 0;  // patch rows: resized height / 16
  int32_t grid_w = 0;  // patch columns: resized width / 16
  // grid_h * grid_w * 1536 values, 16x16 patches, R/G/B, two temporal copies.
  ImagePixels pixel_values;
};

// Held for the whole of every extract_images call: one request decodes at a time.
extern Mutex image_input_mutex;

inline constexpr int32_t kDefaultMaxImages = 8;
// The environment variable of the per-request image limit.
inline constexpr char kMaxImagesEnv[] = "TAVRIN_API_MAX_IMAGES";
// Per-request image limit from kMaxImagesEnv, read on every call:
// a whole base-10 integer > 0, capped at 256; anything else gives
// kDefaultMaxImages.
int32_t max_images();

// Collects and decodes the image parts of `messages` into `*out`, in message
// and part order. On failure returns false with the message in `*error`
// (records decoded before the failure stay in `*out`).
bool extract_images(const nlohmann::ordered_json& messages, std::vector<ImageInput>* out, std::string* error)
    EXCLUDES(image_input_mutex);

// The bytes of one image part's URL: a "data:...;base64," URL or bare base64.
bool image_bytes_from_url(const std::string& url, std::vector<uint8_t>* out, std::string* error);

// Decodes PNG/JPEG bytes and fills `*out` with the resized, normalised patches.
bool decode_image(const std::vector<uint8_t>& bytes, ImageInput* out, std::string* error);
