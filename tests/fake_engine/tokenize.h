#pragma once
// Text to token ids with the project's tokenizer, for "text" replies.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake {

using Encoder = std::function<std::vector<int32_t>(const std::string&)>;

// Loads the tokenizer in `dir`; an empty function (and `err`) on failure.
Encoder make_encoder(const std::string& dir, std::string* err);

}  // namespace fake
