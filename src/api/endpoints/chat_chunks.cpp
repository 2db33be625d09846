/*
 * Builds the chat.completion.chunk objects of a streamed chat reply. Every chunk with a delta goes
 * through make_chat_chunk, which reads and clears the context's role flag, so the assistant role
 * rides on the first delta whatever it holds. send_chat_parser_events maps tool-call parser events
 * onto such chunks in order.
 */
#include "endpoints/chat_chunks.h"

#include <utility>

#include "config/settings.h"
#include "endpoints/api_objects.h"

using nlohmann::ordered_json;

namespace {

ordered_json chunk_head(const ChatChunkContext& ctx) {
  ordered_json chunk = ordered_json::object();
  chunk["id"] = ctx.id;
  chunk["created"] = ctx.created;
  chunk["model"] = model_name;
  chunk["object"] = "chat.completion.chunk";
  return chunk;
}

}  // namespace

ordered_json make_chat_chunk(ChatChunkContext& ctx, ordered_json delta, const char* finish_reason) {
  if (ctx.role_pending) {
    ctx.role_pending = false;
    ordered_json with_role = ordered_json::object();
    with_role["role"] = "assistant";
    // Copying into a fresh object puts "role" first in the ordered JSON, so {"content":"Hi"}
    // becomes {"role":"assistant","content":"Hi"}.
    for (auto& [key, value] : delta.items()) with_role[key] = std::move(value);
    delta = std::move(with_role);
  }
  ordered_json choice = ordered_json::object();
  choice["index"] = 0;
  choice["finish_reason"] = finish_reason ? ordered_json(finish_reason) : ordered_json(nullptr);
  choice["delta"] = std::move(delta);
  ordered_json chunk = chunk_head(ctx);
  chunk["choices"] = ordered_json::array({std::move(choice)});
  return chunk;
}

ordered_json make_chat_delta_chunk(ChatChunkContext& ctx, const char* key, const std::string& text) {
  ordered_json delta = ordered_json::object();
  delta[key] = text;
  return make_chat_chunk(ctx, std::move(delta), nullptr);
}

// Leaves role_pending alone, since the usage chunk has no delta.
ordered_json make_chat_usage_chunk(const ChatChunkContext& ctx, ordered_json usage) {
  ordered_json chunk = chunk_head(ctx);
  chunk["choices"] = ordered_json::array();
  chunk["usage"] = std::move(usage);
  return chunk;
}

bool send_chat_parser_events(http::Stream* stream, ChatChunkContext& ctx, const std::vector<ToolCallEvent>& events) {
  for (const ToolCallEvent& ev : events) {
    ordered_json chunk;
    if (ev.kind == ToolCallEvent::Kind::kContent) {
      chunk = make_chat_delta_chunk(ctx, "content", ev.text);
    } else if (ev.kind == ToolCallEvent::Kind::kCallStarted || ev.kind == ToolCallEvent::Kind::kArguments) {
      ordered_json call = ordered_json::object();
      call["index"] = ev.index;
      ordered_json function = ordered_json::object();
      // A call start carries the id, type, name and empty arguments. Later argument events send
      // only the index and the next arguments fragment, which the client appends by index.
      if (ev.kind == ToolCallEvent::Kind::kCallStarted) {
        call["id"] = ev.id;
        call["type"] = "function";
        function["name"] = ev.name;
        function["arguments"] = "";
      } else {
        function["arguments"] = ev.text;
      }
      call["function"] = std::move(function);
      ordered_json delta = ordered_json::object();
      delta["tool_calls"] = ordered_json::array({std::move(call)});
      chunk = make_chat_chunk(ctx, std::move(delta), nullptr);
    } else {
      // Other event kinds, such as call completions, produce no chunk.
      continue;
    }
    if (!send_sse_json(stream, chunk)) return false;
  }
  return true;
}
