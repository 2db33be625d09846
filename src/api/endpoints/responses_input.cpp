/*
 * Converts a Responses request's "instructions" and "input" into a chat message list.
 * convert_responses_request reads the input in one of three shapes: a plain string, an array taken
 * as a single user content array, or an array of items. In the item case, each element goes to
 * convert_responses_input, which dispatches on "type" to helpers that all share one
 * ResponsesConversion. That state gathers system text from the instructions and from system and
 * developer items. It also holds a pending reasoning string that the next assistant message or new
 * function-call message takes. The gathered system text becomes one system message placed ahead of
 * the converted messages, and any malformed piece ends in refuse_request.
 */
#include "endpoints/responses_input.h"

#include <string_view>
#include <utility>

#include "endpoints/generation_request.h"
#include "text/json_reader.h"

using nlohmann::ordered_json;

namespace {

// State of one request's conversion.
struct ResponsesConversion {
  ordered_json messages = ordered_json::array();  // converted, in input order
  std::string system_text;                        // "instructions", then system and developer items
  bool has_system = false;                        // a leading system message will be made
  // Replaced, not appended, by each reasoning item, so two reasoning items in a row leave only the
  // second.
  std::string pending_reasoning;                  // from the last reasoning item
  bool has_reasoning = false;                     // taken by the next assistant turn
};

// A string unchanged, or an array of text items (and media items when
// `allow_media`) unchanged; `label` names the field in the refusals.
ordered_json convert_responses_content(ordered_json value, const char* label, bool allow_media);

// The text of a content value: a string unchanged, or the "text" members of a
// text-only array joined without separator.
std::string responses_content_text(ordered_json value, const char* label);

// True only when `key` is present and holds a string. `out` then views that member's own storage,
// so it is valid only while the member is neither moved nor changed.
bool is_string_member(ordered_json& obj, const char* key, std::string_view* out = nullptr) {
  ordered_json* v = json_member(obj, key);
  if (!v || !v->is_string()) return false;
  if (out) *out = v->get_ref<const std::string&>();
  return true;
}

// Either test alone makes an item media: a media "type", or any image or video key whatever the
// type. For example, {"type": "input_text", "image_url": ...} counts as media.
bool is_media_item(ordered_json& item) {
  std::string_view type;
  if (is_string_member(item, "type", &type)) {
    for (std::string_view t : {"image", "video", "image_url", "input_image", "input_video", "computer_screenshot"})
      if (type == t) return true;
  }
  for (const char* key : {"image", "image_url", "video", "video_url"})
    if (json_member(item, key)) return true;
  return false;
}

void convert_function_call(ResponsesConversion& state, ordered_json& item) {
  ordered_json* id = json_member(item, "call_id");
  // "id" is used only when "call_id" is absent; a present but non-string or empty call_id is
  // refused, not replaced.
  if (!id) id = json_member(item, "id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    refuse_request("function_call items require a string call_id");
  ordered_json* name = json_member(item, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
    refuse_request("function_call items require a string name");

  ordered_json function = ordered_json::object();
  function["name"] = std::move(*name);
  // Present arguments are moved over as they are, of any JSON type; only absent ones become the
  // string "{}".
  if (ordered_json* args = json_member(item, "arguments")) function["arguments"] = std::move(*args);
  else function["arguments"] = "{}";
  ordered_json call = ordered_json::object();
  call["id"] = std::move(*id);
  call["type"] = "function";
  call["function"] = std::move(function);

  ordered_json& messages = state.messages;
  // Consecutive function_call items gather into one assistant message's tool_calls. A pending
  // reasoning item instead starts a new assistant message, because the reasoning has to attach to
  // a message of its own.
  if (!state.has_reasoning && !messages.empty()) {
    ordered_json& last = messages.back();
    std::string_view role;
    if (last.is_object() && is_string_member(last, "role", &role) && role == "assistant") {
      ordered_json& calls = last["tool_calls"];
      // operator[] has just created the key as null if it was absent, so absent and null both
      // start an empty array.
      if (calls.is_null()) calls = ordered_json::array();
      if (!calls.is_array()) refuse_request("assistant tool_calls must be an array");
      calls.push_back(std::move(call));
      return;
    }
  }
  ordered_json msg = ordered_json::object();
  msg["role"] = "assistant";
  msg["content"] = "";
  msg["tool_calls"] = ordered_json::array();
  msg["tool_calls"].push_back(std::move(call));
  if (state.has_reasoning) {
    msg["reasoning_content"] = std::move(state.pending_reasoning);
    // A moved-from std::string is valid but unspecified, so it is cleared before it can be reused.
    state.pending_reasoning.clear();
    state.has_reasoning = false;
  }
  messages.push_back(std::move(msg));
}

void convert_function_call_output(ResponsesConversion& state, ordered_json& item) {
  ordered_json* call_id = json_member(item, "call_id");
  if (!call_id || !call_id->is_string() || call_id->get_ref<const std::string&>().empty())
    refuse_request("function_call_output items require a string call_id");
  ordered_json* output = json_member(item, "output");
  if (!output) refuse_request("function_call_output items require output");
  ordered_json msg = ordered_json::object();
  msg["role"] = "tool";
  msg["tool_call_id"] = std::move(*call_id);
  // Tool output is flattened to text: a string, or the text items of an array joined together,
  // with media refused.
  msg["content"] = responses_content_text(std::move(*output), "function output");
  state.messages.push_back(std::move(msg));
}

void convert_message_item(ResponsesConversion& state, ordered_json& item) {
  std::string_view role_view;
  if (!is_string_member(item, "role", &role_view)) refuse_request("input message items require a string role");
  ordered_json* content = json_member(item, "content");
  if (!content) refuse_request("input message items require content");
  const std::string role(role_view);

  // System and developer items make no message of their own. Their text joins system_text with a
  // blank line only when both sides are non-empty, so "A" then "B" gives "A\n\nB". An empty item
  // still sets has_system.
  if (role == "system" || role == "developer") {
    std::string text = responses_content_text(std::move(*content), "system content");
    if (!state.system_text.empty() && !text.empty()) state.system_text += "\n\n";
    state.system_text += text;
    state.has_system = true;
    return;
  }
  if (role != "user" && role != "assistant")
    refuse_request("only user and assistant input messages are supported in this build");

  const bool assistant = role == "assistant";
  ordered_json msg = ordered_json::object();
  msg["role"] = role;
  // Only user messages may keep media items; assistant content must be text items only.
  msg["content"] = convert_responses_content(std::move(*content), "message content", !assistant);
  if (assistant && state.has_reasoning) {
    msg["reasoning_content"] = std::move(state.pending_reasoning);
    state.pending_reasoning.clear();
    state.has_reasoning = false;
  }
  // Any role's tool_calls pass on as given; per the header, checking them is left to
  // validate_messages.
  if (ordered_json* calls = json_member(item, "tool_calls")) msg["tool_calls"] = std::move(*calls);
  state.messages.push_back(std::move(msg));
}

// Appends {"role": "user", "content": content}.
void push_user_message(ordered_json& messages, ordered_json content) {
  ordered_json msg = ordered_json::object();
  msg["role"] = "user";
  msg["content"] = std::move(content);
  messages.push_back(std::move(msg));
}

ordered_json convert_responses_content(ordered_json value, const char* label, bool allow_media) {
  if (value.is_string()) return value;
  if (!value.is_array()) refuse_request(std::string(label) + " must be a string or a content array");
  // Accepted items stay as they are, so the array itself is the result.
  for (ordered_json& element : value) {
    if (!element.is_object()) refuse_request(std::string(label) + " content items must be objects");
    if (is_media_item(element)) {
      if (!allow_media) refuse_request(std::string(label) + " must contain only text items");
      continue;
    }
    // A non-media item only needs a string "text", and its "type" is never looked at.
    if (!is_string_member(element, "text"))
      refuse_request(std::string(label) + " contains an unsupported content item");
  }
  return value;
}

std::string responses_content_text(ordered_json value, const char* label) {
  ordered_json content = convert_responses_content(std::move(value), label, false);
  if (content.is_string()) return std::move(content.get_ref<std::string&>());
  std::string text;
  // By now every element holds a string "text": media was refused and every other item was checked
  // for it.
  for (ordered_json& element : content) text += element["text"].get_ref<const std::string&>();
  return text;
}

// One element of an "input" array: appends at most one message, or adds to
// the system text, the pending reasoning or the last assistant message.
void convert_responses_input(ResponsesConversion& state, ordered_json item) {
  if (item.is_string()) {
    push_user_message(state.messages, std::move(item));
    return;
  }
  if (!item.is_object()) refuse_request("input items must be strings or message objects");

  std::string_view type;
  if (is_string_member(item, "type", &type)) {
    // With null or absent content this leaves an empty string but still sets has_reasoning, so the
    // next assistant message gets an empty reasoning_content.
    if (type == "reasoning") {
      state.pending_reasoning.clear();
      ordered_json* content = json_member(item, "content");
      if (content && !content->is_null())
        state.pending_reasoning = responses_content_text(std::move(*content), "reasoning content");
      state.has_reasoning = true;
      return;
    }
    // Reached only when the array's first element did not make it a content array (for example, a
    // string or a message came first). Each input_text then becomes a separate user message.
    if (type == "input_text") {
      ordered_json* text = json_member(item, "text");
      if (!text || !text->is_string()) refuse_request("input_text items require a string text field");
      push_user_message(state.messages, std::move(*text));
      return;
    }
    if (type == "function_call") {
      convert_function_call(state, item);
      return;
    }
    if (type == "function_call_output") {
      convert_function_call_output(state, item);
      return;
    }
  }
  // Items with no type, or with any other type, are read as messages and need a string role and
  // content.
  convert_message_item(state, item);
}

}  // namespace

ordered_json convert_responses_request(ordered_json& body) {
  ordered_json* input = json_present(body, "input");
  if (!input) refuse_request("input is required");

  ResponsesConversion state;
  if (ordered_json* instructions = json_present(body, "instructions")) {
    if (!instructions->is_string()) refuse_request("instructions must be a string");
    state.system_text = instructions->get_ref<const std::string&>();
    // Even an empty instructions string sets has_system, which yields a system message with ""
    // content.
    state.has_system = true;
  }

  if (input->is_string()) {
    push_user_message(state.messages, std::move(*input));
  } else if (input->is_array()) {
    if (input->empty()) refuse_request("input must not be empty");
    ordered_json& first = input->front();
    std::string_view type;
    // Only the first element decides the shape. For example, [{"type":"input_text",...},
    // {"role":"user",...}] is read as content, and the second element is then refused as an
    // unsupported content item.
    const bool content_array = first.is_object() && !json_member(first, "role") &&
                               is_string_member(first, "type", &type) && type != "function_call" &&
                               type != "function_call_output" && type != "reasoning";
    if (content_array) {
      push_user_message(state.messages, convert_responses_content(std::move(*input), "input", true));
    } else {
      // Elements are moved out one by one into the state, in order.
      for (ordered_json& element : *input) convert_responses_input(state, std::move(element));
    }
  } else {
    refuse_request("input must be a string or array");
  }

  // Without system text the converted list is returned as it is. Otherwise a new array puts the
  // system message first, with space reserved for all the messages.
  if (!state.has_system) return std::move(state.messages);
  ordered_json system = ordered_json::object();
  system["role"] = "system";
  system["content"] = std::move(state.system_text);
  ordered_json messages = ordered_json::array();
  messages.get_ref<ordered_json::array_t&>().reserve(state.messages.size() + 1);
  messages.push_back(std::move(system));
  for (ordered_json& m : state.messages) messages.push_back(std::move(m));
  return messages;
}
