#pragma once
// Checks the tool-call parts of a chat message list and rewrites it into the
// form the prompt renderer reads: call arguments as objects, and the tool
// results of an assistant turn in the order of its calls.
#include <string>

#include <nlohmann/json.hpp>

// Changes `messages` in place. On false `err` holds the message and the list
// is not reordered (arguments of earlier messages may already be rewritten).
bool validate_messages(nlohmann::ordered_json* messages, std::string* err);

// The `role` text of a message object, else the empty text.
std::string message_role(const nlohmann::ordered_json& message);
