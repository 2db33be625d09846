// Chat prompt renderer: turns a chat request's messages and options into the
// ChatML prompt text (system turn, reasoning, tool calls, tool responses,
// vision placeholders, generation prompt).
#pragma once

#include <cstdint>
#include <exception>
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

// State of one render.
struct RenderContext {
  const RenderOptions& options;
  bool add_vision_id = false;
  bool thinking = true;
  std::string effort = "medium";  // "low", "medium" or "xhigh"
  std::int32_t image_count = 0;
  std::int32_t video_count = 0;
};

class TemplateError : public std::exception {
 public:
  explicit TemplateError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The only entry point: never throws.
RenderResult render(const nlohmann::ordered_json& messages, const RenderOptions& options);

// The render proper; throws TemplateError.
std::string render_messages(RenderContext& ctx, const nlohmann::ordered_json& messages);

bool is_truthy(const nlohmann::ordered_json* value);

[[noreturn]] void throw_template_error(std::string&& message);

// Removes every occurrence of the think control tags, tag by tag in table order.
std::string remove_think_tags(std::string text);

// The option's text, or "xml" when absent or not a string (not lower-cased).
std::string tool_call_format(const nlohmann::ordered_json* value);

// Content as text with vision placeholders. `counting` numbers vision items;
// `system` refuses them.
std::string render_content(RenderContext& ctx, const nlohmann::ordered_json* content, bool counting,
                           bool system);

// First `limit` bytes plus a note with the full length; unchanged when limit
// is 0 or not below the length.
std::string truncate_with_note(const std::string& text, std::uint64_t limit);

}  // namespace chat_template

// Python's str.strip() over UTF-8 text.
std::string py_strip(std::string_view text);

// Python's str.isspace() for one code point.
bool py_isspace(std::uint32_t cp);
