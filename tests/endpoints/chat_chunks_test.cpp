// Chunk builders and the parser-event sender of streamed chat replies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "endpoints/chat_chunks.h"
#include "support/recording_stream.h"
#include "text/json_writer.h"

namespace {

// Casts the raw integer to ToolCallEvent::Kind without checking it, so a test can also pass a kind
// that matches no named value, such as 7 below.
ToolCallEvent ev(int32_t kind, int64_t index, std::string text, std::string id = "", std::string name = "") {
  ToolCallEvent e;
  e.kind = static_cast<ToolCallEvent::Kind>(kind);
  e.index = index;
  e.text = std::move(text);
  e.id = std::move(id);
  e.name = std::move(name);
  return e;
}

// The delta and finish reason of each recorded chunk, as compact JSON.
std::vector<std::string> choices_of(const RecordingStream& s) {
  std::vector<std::string> out;
  for (const std::string& e : s.events) {
    // Each recorded event is parsed, and only choices[0] is dumped again in compact form, so the
    // id, created and model fields never enter the comparison.
    auto v = nlohmann::ordered_json::parse(e);
    out.push_back(json_dumps(v["choices"][0], false));
  }
  return out;
}

TEST(ChatChunks, ParserEventsBecomeChunks) {
  ChatChunkContext ctx{"chatcmpl-1", 5, false};
  RecordingStream s;
  // An empty event list still returns true and makes zero sends.
  EXPECT_TRUE(send_chat_parser_events(&s, ctx, {}));
  EXPECT_EQ(s.sends(), 0u);

  // Traced against the expected chunks: kind 0 gives content, kind 1 opens a call with its id,
  // name and empty arguments, and kind 2 gives an argument piece carrying only the index. Kind 3
  // and the unknown kind 7 give no chunk, so these nine events yield six chunks.
  const std::vector<ToolCallEvent> events = {
      ev(0, 0, "Sure."),        ev(1, 0, "", "call_a", "f"), ev(2, 0, "{\"x\":"), ev(2, 0, "1}"),
      ev(3, 0, "{\"x\":1}"),    ev(1, 1, "", "call_b", "g"), ev(2, 1, "{}"),      ev(3, 1, "{}"),
      ev(7, 0, "unknown kind"),
  };
  EXPECT_TRUE(send_chat_parser_events(&s, ctx, events));
  // The context's third field is false, so none of these chunks carries a role.
  EXPECT_EQ(
      choices_of(s),
      (std::vector<std::string>{
          R"({"index":0,"finish_reason":null,"delta":{"content":"Sure."}})",
          R"({"index":0,"finish_reason":null,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":""}}]}})",
          R"({"index":0,"finish_reason":null,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"x\":"}}]}})",
          R"({"index":0,"finish_reason":null,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}})",
          R"({"index":0,"finish_reason":null,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"g","arguments":""}}]}})",
          R"({"index":0,"finish_reason":null,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}})",
      }));
}

TEST(ChatChunks, StopsAtTheFirstFailedSend) {
  ChatChunkContext ctx{"chatcmpl-1", 5, false};
  RecordingStream s;
  // The second send fails. sends() counts attempts, so it reads 2, while events keeps only the one
  // that succeeded, and "c" is never tried.
  s.fail_from = 2;
  EXPECT_FALSE(send_chat_parser_events(&s, ctx, {ev(0, 0, "a"), ev(0, 0, "b"), ev(0, 0, "c")}));
  EXPECT_EQ(s.sends(), 2u);
  EXPECT_EQ(s.events.size(), 1u);
}

TEST(ChatChunks, RoleGoesFirstInTheFirstChunkOnly) {
  // model_name is global and appears in every chunk, so it is saved here and restored at the end.
  const std::string saved = model_name;
  model_name = "m";
  // With the third field left out, the role is still pending, so the first chunk puts "role" ahead
  // of the delta's own keys.
  ChatChunkContext ctx{"chatcmpl-1", 5};
  nlohmann::ordered_json delta = nlohmann::ordered_json::parse(R"({"tool_calls":[],"content":"x"})");
  EXPECT_EQ(
      json_dumps(make_chat_chunk(ctx, delta, nullptr), true),
      R"({"id": "chatcmpl-1", "created": 5, "model": "m", "object": "chat.completion.chunk", "choices": )"
      R"([{"index": 0, "finish_reason": null, "delta": {"role": "assistant", "tool_calls": [], "content": "x"}}]})");
  // make_chat_chunk clears role_pending, so the delta chunk and the finish chunk that follow carry
  // no role.
  EXPECT_FALSE(ctx.role_pending);
  // A single key with an empty string value is still written into the delta, not left out.
  EXPECT_EQ(json_dumps(make_chat_delta_chunk(ctx, "reasoning_content", ""), false),
            R"({"id":"chatcmpl-1","created":5,"model":"m","object":"chat.completion.chunk","choices":)"
            R"([{"index":0,"finish_reason":null,"delta":{"reasoning_content":""}}]})");
  // A string finish reason replaces the null that nullptr gives, and an empty object delta stays
  // as {}.
  EXPECT_EQ(json_dumps(make_chat_chunk(ctx, nlohmann::ordered_json::object(), "length"), false),
            R"({"id":"chatcmpl-1","created":5,"model":"m","object":"chat.completion.chunk","choices":)"
            R"([{"index":0,"finish_reason":"length","delta":{}}]})");
  model_name = saved;
}

}  // namespace
