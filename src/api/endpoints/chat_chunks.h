#pragma once
// The "chat.completion.chunk" objects of a streamed chat reply and the sender
// that turns tool-call parser events into chunks.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/types.h"
#include "prompt/tool_call_parser.h"

// Shared by every chunk of one reply.
struct ChatChunkContext {
  std::string id;
  int64_t created = 0;
  // The first chunk built carries "role": "assistant" first in its delta;
  // building it clears the flag.
  bool role_pending = true;
};

// {"id", "created", "model", "object": "chat.completion.chunk",
//  "choices": [{"index": 0, "finish_reason", "delta"}]}; a null finish reason
// gives JSON null.
nlohmann::ordered_json make_chat_chunk(ChatChunkContext& ctx, nlohmann::ordered_json delta, const char* finish_reason);

// A chunk whose delta is {key: text} (the text also when empty).
nlohmann::ordered_json make_chat_delta_chunk(ChatChunkContext& ctx, const char* key, const std::string& text);

// {"id", "created", "model", "object", "choices": [], "usage"}.
nlohmann::ordered_json make_chat_usage_chunk(const ChatChunkContext& ctx, nlohmann::ordered_json usage);

// One chunk per content, call start and arguments event, in order; call
// completions send nothing. Stops at the first failed send and returns false.
bool send_chat_parser_events(http::Stream* stream, ChatChunkContext& ctx, const std::vector<ToolCallEvent>& events);
