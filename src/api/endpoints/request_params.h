#pragma once
// Readers and checks of generation request bodies. Every refusal is a 400
// http::Error of type "invalid_request_error" with code null.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "prompt/tools.h"

struct GenSpec;

// The member `name` of `body` as a double; `fallback` when the body is not an
// object or the member is missing or null. No range check.
double require_number(const nlohmann::ordered_json& body, const char* name, double fallback);

// A JSON integer (signed, or unsigned up to 2^63 - 1) as a signed 64-bit value.
// The caller has excluded a missing member and null.
int64_t require_integer(const nlohmann::ordered_json& value, const char* name);

// Refuses a member that is neither missing, null nor a boolean.
void check_bool_param(const nlohmann::ordered_json& body, const char* name);

// The request's tools and tool_choice, with the checkers' messages on refusal.
ToolSettings parse_tools_param(const nlohmann::ordered_json& body);

// The boolean member `name`, or `def` when it is missing or null.
bool get_bool_param(const nlohmann::ordered_json& obj, const char* name, bool def);

// stream_options.include_usage, false when either is missing or null.
bool parse_include_usage(const nlohmann::ordered_json& body);

// Checks the sampling, budget, seed, bias, stop and log-probability fields and
// writes them into `spec` (logit_bias and stop are appended to).
void parse_sampling_params(const nlohmann::ordered_json& body, GenSpec* spec);
