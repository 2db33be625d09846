#pragma once
// A request's tools and tool_choice, checked and normalised: only function
// tools, each as {"type":"function","function":{...}}, plus the choice that
// says whether (and which) function must be called.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct ToolChoice {
  enum Mode : int32_t { kAuto = 0, kNone = 1, kRequired = 2, kNamed = 3 };  // values of `mode`

  int32_t mode = kAuto;
  std::string name;  // named function, or the only tool under "required"

  // Text that opens a forced call; empty unless the choice forces a call.
  std::string forced_call_prefix(std::string_view format) const;
  // Text appended to the rendered prompt for a forced call: closes an open
  // think block, then the forced-call prefix.
  std::string assistant_prefill(bool thinking, std::string_view format) const;
};

// "required" or a named function: the reply must open with a call.
inline bool forces_call(const ToolChoice& choice) {
  return choice.mode == ToolChoice::kRequired || choice.mode == ToolChoice::kNamed;
}

struct ToolSettings {
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  ToolChoice choice;
};

// Tools take part in rendering and parsing: some are given and the choice is not "none".
inline bool tools_enabled(const ToolSettings& t) { return t.choice.mode != ToolChoice::kNone && !t.tools.empty(); }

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
