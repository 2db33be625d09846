#pragma once
// The objects of a /v1/responses reply: output text parts, message and
// function-call items, the response object and the output array.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct GenSpec;
struct GenOutcome;

// What stays fixed for one request; `spec` must outlive the context's use.
struct ResponseContext {
  std::string id;                   // "resp_" + 24 hex digits, also the request id
  int64_t created_at = 0;           // whole seconds since the epoch
  bool parallel_tool_calls = true;  // echoed only
  const GenSpec* spec = nullptr;    // token budget and prompt length
};

// {"type": "output_text", "text", "annotations": [], "logprobs": []}.
nlohmann::ordered_json make_output_text_part(const std::string& text);

// {"id", "type": "message", "status", "role": "assistant", "content": [part of text]}.
nlohmann::ordered_json make_message_item(const std::string& id, const std::string& status, const std::string& text);

// {"id", "type": "function_call", "status", "call_id", "name", "arguments"}.
nlohmann::ordered_json make_function_call_item(const std::string& id, const std::string& call_id,
                                               const std::string& status, const std::string& name,
                                               const std::string& arguments);

// The response object with a copy of `output`. Without an outcome "usage" is
// null; with one it is filled, and an "incomplete" status adds
// "incomplete_details" (otherwise the key is absent).
nlohmann::ordered_json make_response_object(const ResponseContext& ctx, const std::string& status,
                                            const nlohmann::ordered_json& output, const GenOutcome* outcome);

// Puts `item` at `index`, first padding the array with nulls up to it.
void set_output_item(nlohmann::ordered_json& output, int32_t index, nlohmann::ordered_json item);
