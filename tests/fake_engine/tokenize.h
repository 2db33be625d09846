#pragma once
// Text to token ids and back with the project's tokenizer, for "text" replies
// and "prompt_text" rules.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake {

using Encoder = std::function<std::vector<int32_t>(const std::string&)>;
using Decoder = std::function<std::string(const std::vector<int32_t>&)>;

struct Codec {
  Encoder encode;
  Decoder decode;
  explicit operator bool() const { return static_cast<bool>(encode); }
};

// Loads the tokenizer in `dir`; empty functions (and `err`) on failure.
Codec make_codec(const std::string& dir, std::string* err);

}  // namespace fake
