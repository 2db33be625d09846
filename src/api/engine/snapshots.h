// Token counts inside a chat prompt at which the engine keeps a snapshot of
// its state: the ends of earlier turns and the start of the first "<|im_end|>".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "prompt/chat_template.h"

// Ascending, at most 8 (the largest kept), each below the first pad id.
std::vector<int64_t> snapshot_positions(const nlohmann::ordered_json& messages, chat_template::RenderOptions opts,
                                        std::string_view prompt, const std::vector<int32_t>& ids,
                                        const std::vector<uint64_t>& offsets);
