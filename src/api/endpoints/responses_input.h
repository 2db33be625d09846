#pragma once
// Responses "instructions" and "input" into the chat message list that the
// renderer reads. Every refusal is a 400 http::Error of type
// "invalid_request_error" with code null, raised before anything is generated.
// Input elements are moved into the messages, never copied, so a large inline
// image is held once.
#include <string>

#include <nlohmann/json.hpp>

// State of one request's conversion.
struct ResponsesConversion {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();  // converted, in input order
  std::string system_text;         // "instructions", then system and developer items
  bool has_system = false;         // a leading system message will be made
  std::string pending_reasoning;   // from the last reasoning item
  bool has_reasoning = false;      // taken by the next assistant turn
};

// Appends {"role": "user", "content": content}.
void push_user_message(nlohmann::ordered_json& messages, nlohmann::ordered_json content);

// A string unchanged, or an array of text items (and media items when
// `allow_media`) unchanged; `label` names the field in the refusals.
nlohmann::ordered_json convert_responses_content(nlohmann::ordered_json value, const char* label, bool allow_media);

// The text of a content value: a string unchanged, or the "text" members of a
// text-only array joined without separator.
std::string responses_content_text(nlohmann::ordered_json value, const char* label);

// One element of an "input" array: appends at most one message, or adds to
// the system text, the pending reasoning or the last assistant message.
void convert_responses_input(ResponsesConversion& state, nlohmann::ordered_json item);

// "instructions" and "input" of a request body (the input is moved out of it)
// as the final message list: the system message first when there is one, then
// the converted messages. A missing or null input is refused before the
// instructions are checked. The list still has to pass validate_messages.
nlohmann::ordered_json convert_responses_request(nlohmann::ordered_json& body);
