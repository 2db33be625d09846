// Chat prompt renderer: turns a chat request's messages and options into the
// ChatML prompt text (system turn, reasoning, tool calls, tool responses,
// vision placeholders, generation prompt).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace chat_template {

// What the prompt holds for each picture; the engine expands its pad token
// (engine/image_placeholders.h).
inline constexpr std::string_view kImagePlaceholder = "<|vision_start|><|image_pad|><|vision_end|>";

// Read-only views of the request options; a null pointer means absent.
struct RenderOptions {
  const nlohmann::ordered_json* tools = nullptr;
  const nlohmann::ordered_json* add_generation_prompt = nullptr;
  const nlohmann::ordered_json* reasoning_effort = nullptr;
  const nlohmann::ordered_json* enable_thinking = nullptr;
  const nlohmann::ordered_json* preserve_thinking = nullptr;
  const nlohmann::ordered_json* preserve_reasoning = nullptr;
  const nlohmann::ordered_json* auto_disable_thinking_with_tools = nullptr;
  const nlohmann::ordered_json* tool_call_format = nullptr;
  const nlohmann::ordered_json* max_tool_arg_chars = nullptr;
  const nlohmann::ordered_json* max_tool_response_chars = nullptr;
  const nlohmann::ordered_json* add_vision_id = nullptr;
};

struct RenderResult {
  bool ok = false;
  bool thinking = true;  // final thinking state
  std::string prompt;
  std::string error;  // set when !ok
};

// The only entry point: never throws.
RenderResult render(const nlohmann::ordered_json& messages, const RenderOptions& options);

// Removes every occurrence of the think control tags, tag by tag in table order.
std::string remove_think_tags(std::string text);

}  // namespace chat_template

// Python's str.strip() over UTF-8 text.
std::string py_strip(std::string_view text);

// Python's str.isspace() for one code point.
bool py_isspace(std::uint32_t cp);
