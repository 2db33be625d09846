/*
 * Builds the JSON objects of a Responses reply: output text parts nested inside message items,
 * function-call items, and the top-level response object that embeds a copy of an output array.
 * set_output_item places each item at a fixed index in that array. The streaming code uses it so
 * an item lands at the index it was given when it started, even when items finish in a different
 * order.
 */
#include "endpoints/responses_output.h"

#include "base/saturating.h"
#include "config/settings.h"
#include "engine/generation.h"

using nlohmann::ordered_json;

ordered_json make_output_text_part(const std::string& text) {
  ordered_json part = ordered_json::object();
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = ordered_json::array();
  part["logprobs"] = ordered_json::array();
  return part;
}

ordered_json make_message_item(const std::string& id, const std::string& status, const std::string& text) {
  ordered_json item = ordered_json::object();
  item["id"] = id;
  item["type"] = "message";
  item["status"] = status;
  item["role"] = "assistant";
  ordered_json content = ordered_json::array();
  content.push_back(make_output_text_part(text));
  item["content"] = std::move(content);
  return item;
}

ordered_json make_function_call_item(const std::string& id, const std::string& call_id, const std::string& status,
                                     const std::string& name, const std::string& arguments) {
  ordered_json item = ordered_json::object();
  item["id"] = id;
  item["type"] = "function_call";
  item["status"] = status;
  item["call_id"] = call_id;
  item["name"] = name;
  item["arguments"] = arguments;
  return item;
}

ordered_json make_response_object(const ResponseContext& ctx, const std::string& status, const ordered_json& output,
                                  const GenOutcome* outcome) {
  // Without a spec the budget reads as 0. Any budget below 1 gives a null max_output_tokens.
  const int32_t budget = ctx.spec ? ctx.spec->max_tokens : 0;
  const int64_t prompt_len = ctx.spec ? static_cast<int64_t>(ctx.spec->prompt.size()) : 0;

  ordered_json obj = ordered_json::object();
  obj["id"] = ctx.id;
  obj["object"] = "response";
  obj["created_at"] = ctx.created_at;
  obj["status"] = status;
  obj["model"] = model_name;
  obj["output"] = output;
  obj["parallel_tool_calls"] = ctx.parallel_tool_calls;
  if (budget >= 1) obj["max_output_tokens"] = budget;
  else obj["max_output_tokens"] = nullptr;
  if (!outcome) {
    obj["usage"] = nullptr;
    return obj;
  }
  // The engine's prompt count is used when positive, and the spec's prompt length otherwise. For
  // example, a reported 0 with a prompt of length 120 gives input_tokens 120.
  const int64_t input_tokens = outcome->prompt_tokens > 0 ? outcome->prompt_tokens : prompt_len;
  ordered_json usage = ordered_json::object();
  usage["input_tokens"] = input_tokens;
  usage["output_tokens"] = outcome->completion_tokens;
  usage["total_tokens"] = sat_add(input_tokens, outcome->completion_tokens);
  obj["usage"] = std::move(usage);
  if (status == "incomplete") {
    ordered_json details = ordered_json::object();
    // Every incomplete finish other than "length" is reported as an invalid tool call.
    details["reason"] = outcome->finish_reason == "length" ? "max_output_tokens" : "invalid_tool_call";
    obj["incomplete_details"] = std::move(details);
  }
  return obj;
}

void set_output_item(ordered_json& output, int32_t index, ordered_json item) {
  if (index < 0) return;  // a call whose start was never seen has no place
  if (!output.is_array()) output = ordered_json::array();
  while (output.size() <= static_cast<size_t>(index)) output.push_back(nullptr);
  output[static_cast<size_t>(index)] = std::move(item);
}
