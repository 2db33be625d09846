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

// The member `key` of `obj` (json or ordered_json, const or not), else nullptr
// (the pointer, not JSON null); nullptr too when `obj` is no object.
template <class Json>
Json* json_member(Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member `key` when it is there and not null, else nullptr.
template <class Json>
Json* json_present(Json& obj, std::string_view key) {
  Json* v = json_member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// The member `key` when it is a string, else nullptr.
template <class Json>
const std::string* json_string(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v && v->is_string() ? v->template get_ptr<const std::string*>() : nullptr;
}
