// The vision pad token ids: fixed by the model, not looked up in the tokenizer file.
#pragma once

#include <cstdint>

inline constexpr std::int32_t kImagePadId = 248056;
inline constexpr std::int32_t kVideoPadId = 248057;

// True for the image or the video pad id.
constexpr bool is_vision_pad(std::int32_t id) { return id == kImagePadId || id == kVideoPadId; }
