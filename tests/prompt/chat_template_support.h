// Helpers shared by the chat_template tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "prompt/chat_template.h"

namespace chat_template_test {

using Json = nlohmann::ordered_json;

// RenderOptions pointing into `opts` (members named as the option fields).
// The generation prompt is on unless `opts` sets it.
struct Options {
  explicit Options(Json opts = Json::object()) : json(std::move(opts)) {
    if (!json.contains("add_generation_prompt")) json["add_generation_prompt"] = true;
    auto bind = [&](const char* name, const Json*& field) {
      auto it = json.find(name);
      field = it == json.end() ? nullptr : &*it;
    };
    bind("tools", ro.tools);
    bind("add_generation_prompt", ro.add_generation_prompt);
    bind("reasoning_effort", ro.reasoning_effort);
    bind("enable_thinking", ro.enable_thinking);
    bind("preserve_thinking", ro.preserve_thinking);
    bind("preserve_reasoning", ro.preserve_reasoning);
    bind("auto_disable_thinking_with_tools", ro.auto_disable_thinking_with_tools);
    bind("tool_call_format", ro.tool_call_format);
    bind("max_tool_arg_chars", ro.max_tool_arg_chars);
    bind("max_tool_response_chars", ro.max_tool_response_chars);
    bind("add_vision_id", ro.add_vision_id);
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  Json json;
  chat_template::RenderOptions ro;
};

// A message array; a one-element braced list alone would not become one.
inline Json list(std::initializer_list<Json> items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item);
  return out;
}

inline chat_template::RenderResult render(const Json& messages, Json opts = Json::object()) {
  Options o(std::move(opts));
  return chat_template::render(messages, o.ro);
}

}  // namespace chat_template_test
