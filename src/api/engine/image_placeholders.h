// Expands the image placeholders of a rendered prompt into pad ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "image/image_input.h"
#include "image/vision_pads.h"
#include "tokenizer/tokenizer.h"

// The two vision pad ids as the tokenizer's set of added tokens not to match.
const std::unordered_set<int32_t>& vision_pad_set();

// Encodes `prompt` and expands each chat_template::kImagePlaceholder
// into grid_t * grid_h * grid_w / 4 copies of kImagePadId for its image, in
// order. Pad ids anywhere else are encoded as ordinary text. `offsets`, when
// given, gets the prompt byte offset each id came from.
bool expand_image_placeholders(std::string_view prompt, const Tokenizer& tok, const std::vector<ImageInput>& images,
                               std::vector<int32_t>* ids, std::string* error, std::vector<uint64_t>* offsets = nullptr);
