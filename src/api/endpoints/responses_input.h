#pragma once
// Responses "instructions" and "input" into the chat message list that the
// renderer reads. Every refusal is a 400 http::Error of type
// "invalid_request_error" with code null, raised before anything is generated.
// Input elements are moved into the messages, never copied, so a large inline
// image is held once.
#include <string>

#include <nlohmann/json.hpp>

// "instructions" and "input" of a request body (the input is moved out of it)
// as the final message list: the system message first when there is one, then
// the converted messages. A missing or null input is refused before the
// instructions are checked. The list still has to pass validate_messages.
nlohmann::ordered_json convert_responses_request(nlohmann::ordered_json& body);
