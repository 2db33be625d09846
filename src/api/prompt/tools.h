#pragma once
// A request's tools and tool_choice, checked and normalised: only function
// tools, each as {"type":"function","function":{...}}, plus the choice that
// says whether (and which) function must be called.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct ToolChoice {
  int32_t mode = 0;  // 0 auto, 1 none, 2 required, 3 named
  std::string name;  // named function, or the only tool under "required"

  // Text that opens a forced call; empty unless mode is 2 or 3.
  std::string forced_call_prefix(std::string_view format) const;
  // Text appended to the rendered prompt for a forced call: closes an open
  // think block, then the forced-call prefix.
  std::string assistant_prefill(bool thinking, std::string_view format) const;
};

struct ToolSettings {
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  ToolChoice choice;
};

// `tools` is the request's member, or null when the request has none. On true
// `out` holds the normalised list; on false `err` holds the message.
bool validate_tools(const nlohmann::ordered_json* tools, nlohmann::ordered_json* out, std::string* err);

// Checks one entry and appends what it contributes (namespaces are flattened).
bool validate_tool_entry(const nlohmann::ordered_json& entry, nlohmann::ordered_json* list, std::string* err);

// Checks one function tool (nested or flat form) and appends its normalised form.
bool validate_function_tool(const nlohmann::ordered_json& entry, nlohmann::ordered_json* list, std::string* err);

// `choice` is the request's tool_choice member, or null when absent.
bool parse_tool_choice(const nlohmann::ordered_json* choice, const nlohmann::ordered_json& tools, ToolChoice* out,
                       std::string* err);

// True when an element of the list has a function object whose name is `name`.
bool find_tool(const nlohmann::ordered_json& tools, std::string_view name);
