// The one reader for JSON text that comes from outside (request bodies,
// tool-call arguments, model output).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

inline constexpr std::size_t kJsonMaxDepth = 512;       // nesting levels
inline constexpr std::size_t kJsonMaxMembers = 100000;  // per object or array

// Parses `text` as one JSON document into `*out` in time linear in its size.
// A repeated key keeps its first position and takes the last value. Refuses
// (returns false, `*out` unchanged) invalid JSON, nesting deeper than
// kJsonMaxDepth, and an object or array written with more than kJsonMaxMembers
// members; `error`, when given, gets a short reason. Never throws.
bool parse_json_limited(std::string_view text, nlohmann::ordered_json* out, std::string* error = nullptr);
