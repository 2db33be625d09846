// Responses "instructions" and "input" turned into chat messages: one table of
// requests with the message list or the refusal they give.
#include <string>

#include <gtest/gtest.h>

#include "endpoints/responses_input.h"
#include "http/error.h"
#include "prompt/messages.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// The compact message list, or "error: " + the refusal's message.
std::string convert(const std::string& body_text) {
  // Bodies in the table are valid JSON; only the conversion may refuse them.
  ordered_json body = ordered_json::parse(body_text);
  try {
    // Compact output (no spaces) lets the expected lists in the table be written as exact strings.
    return json_dumps(convert_responses_request(body), false);
  } catch (const http::Error& e) {
    // Every refusal has the same shape: 400, invalid_request_error and the code "null" as a
    // string; only the message varies.
    EXPECT_EQ(e.status, 400) << body_text;
    EXPECT_EQ(e.type, "invalid_request_error") << body_text;
    EXPECT_EQ(e.code, "null") << body_text;
    // The prefix keeps refusals and message lists in the same string column of the table.
    return "error: " + e.message;
  }
}

// `want` holds either the compact message list or "error: " with the refusal.
struct Case {
  const char* name;
  const char* body;
  const char* want;
};

// The table fixes the rules. Instructions and system or developer texts merge into one leading
// system message with blank-line separators that skip empty pieces. A leading item without a role
// picks a content array. A call joins the assistant message before it or opens one. Reasoning
// waits for the next assistant message, is replaced by later reasoning and is dropped at the end.
const Case kCases[] = {
    // Instructions, system and developer items.
    {"string input", R"({"input": "Hi"})", R"([{"role":"user","content":"Hi"}])"},
    {"system text gathered in front",
     R"({"instructions": "A", "input": [{"role": "developer", "content": "B"}, {"role": "user", "content": "Hi"},
         {"role": "system", "content": [{"type": "input_text", "text": "C"}]}]})",
     R"([{"role":"system","content":"A\n\nB\n\nC"},{"role":"user","content":"Hi"}])"},
    {"empty instructions still make a system message", R"({"instructions": "", "input": "x"})",
     R"([{"role":"system","content":""},{"role":"user","content":"x"}])"},
    {"null instructions make none", R"({"instructions": null, "input": "x"})", R"([{"role":"user","content":"x"}])"},
    {"empty pieces get no separator",
     R"({"instructions": "", "input": [{"role": "system", "content": "B"}, {"role": "developer", "content": ""},
         {"role": "system", "content": "C"}]})",
     R"([{"role":"system","content":"B\n\nC"}])"},
    {"system item without instructions",
     R"({"input": [{"role": "user", "content": "u"}, {"role": "system", "content": []}]})",
     R"([{"role":"system","content":""},{"role":"user","content":"u"}])"},
    {"system content refuses media",
     R"({"input": [{"role": "system", "content": [{"type": "input_image", "image_url": "x"}]}]})",
     "error: system content must contain only text items"},

    // Top-level checks, in the order they are made.
    {"input required before the instructions check", R"({"instructions": 5})", "error: input is required"},
    {"null input", R"({"input": null})", "error: input is required"},
    {"instructions must be a string", R"({"instructions": 5, "input": "x"})", "error: instructions must be a string"},
    {"empty input array", R"({"input": []})", "error: input must not be empty"},
    {"number input", R"({"input": 5})", "error: input must be a string or array"},
    {"object input", R"({"input": {"role": "user", "content": "x"}})", "error: input must be a string or array"},

    // The first element decides between one content array and an item list.
    {"content array input",
     R"({"input": [{"type": "input_text", "text": "Hi"}, {"type": "input_image", "image_url": "data:x"}]})",
     R"([{"role":"user","content":[{"type":"input_text","text":"Hi"},{"type":"input_image","image_url":"data:x"}]}])"},
    {"message after a leading content item",
     R"({"input": [{"type": "input_text", "text": "Hi"}, {"role": "user", "content": "x"}]})",
     "error: input contains an unsupported content item"},
    {"input_text after a message item",
     R"({"input": [{"role": "user", "content": "a"}, {"type": "input_text", "text": "b"}, "c"]})",
     R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":"c"}])"},
    {"leading call is an item list",
     R"({"input": [{"type": "function_call", "call_id": "c1", "name": "f"}, {"type": "input_text", "text": 5}]})",
     "error: input_text items require a string text field"},
    {"leading item with a role is an item list", R"({"input": [{"type": "input_text", "role": "user", "text": "x"}]})",
     R"([{"role":"user","content":"x"}])"},

    // Message items and content.
    {"user content unchanged, media allowed",
     R"({"input": [{"role": "user", "content": [{"type": "input_text", "text": "look"},
         {"type": "input_image", "image_url": "data:image/png;base64,AAAA", "detail": "low"}]}]})",
     R"([{"role":"user","content":[{"type":"input_text","text":"look"},)"
     R"({"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"low"}]}])"},
    {"assistant content refuses media",
     R"({"input": [{"role": "assistant", "content": [{"type": "input_text", "text": "a"},
         {"type": "input_image", "image_url": "x"}]}]})",
     "error: message content must contain only text items"},
    {"a media member makes a media item",
     R"({"input": [{"role": "assistant", "content": [{"type": "output_text", "text": "a", "video_url": "v"}]}]})",
     "error: message content must contain only text items"},
    {"content items must be objects", R"({"input": [{"role": "user", "content": ["a", 5]}]})",
     "error: message content content items must be objects"},
    {"refusal part is unsupported",
     R"({"input": [{"role": "assistant", "content": [{"type": "refusal", "refusal": "no"}]}]})",
     "error: message content contains an unsupported content item"},
    {"non-string text is unsupported",
     R"({"input": [{"role": "user", "content": [{"type": "input_text", "text": 1}]}]})",
     "error: message content contains an unsupported content item"},
    {"content neither string nor array", R"({"input": [{"role": "user", "content": null}]})",
     "error: message content must be a string or a content array"},
    {"role tool refused", R"({"input": [{"role": "tool", "content": "x"}]})",
     "error: only user and assistant input messages are supported in this build"},
    {"missing content reported before the role", R"({"input": [{"role": "tool"}]})",
     "error: input message items require content"},
    {"role must be a string", R"({"input": [{"type": "message", "role": 1, "content": "x"}]})",
     "error: input message items require a string role"},
    {"item neither string nor object", R"({"input": ["a", 5]})",
     "error: input items must be strings or message objects"},
    {"tool_calls copied for either role",
     R"({"input": [{"role": "user", "content": "u", "tool_calls": 7}, {"role": "assistant", "content": "a", "tool_calls": []}]})",
     R"([{"role":"user","content":"u","tool_calls":7},{"role":"assistant","content":"a","tool_calls":[]}])"},

    // Reasoning and function calls.
    {"reasoning then a call without arguments",
     R"({"input": [{"type": "reasoning", "content": [{"type": "reasoning_text", "text": "think"}]},
         {"type": "function_call", "call_id": "c1", "name": "f"}]})",
     R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
     R"({"name":"f","arguments":"{}"}}],"reasoning_content":"think"}])"},
    {"two calls form one turn, arguments unchanged",
     R"({"input": [{"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{\"a\":1}"},
         {"type": "function_call", "call_id": "c2", "name": "g", "arguments": {"b": 2}}]})",
     R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
     R"({"name":"f","arguments":"{\"a\":1}"}},{"id":"c2","type":"function","function":{"name":"g","arguments":{"b":2}}}]}])"},
    {"reasoning between calls opens a second turn",
     R"({"input": [{"type": "function_call", "call_id": "c1", "name": "f"}, {"type": "reasoning", "content": "r"},
         {"type": "function_call", "call_id": "c2", "name": "g"}]})",
     R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
     R"({"name":"f","arguments":"{}"}}]},{"role":"assistant","content":"","tool_calls":[{"id":"c2","type":"function",)"
     R"("function":{"name":"g","arguments":"{}"}}],"reasoning_content":"r"}])"},
    {"call joins the assistant message before it",
     R"({"input": [{"type": "reasoning", "summary": [{"type": "summary_text", "text": "s"}]},
         {"role": "assistant", "content": "let me look"},
         {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{}"}]})",
     R"([{"role":"assistant","content":"let me look","reasoning_content":"","tool_calls":[{"id":"c1","type":"function",)"
     R"("function":{"name":"f","arguments":"{}"}}]}])"},
    {"null tool_calls becomes the call list",
     R"({"input": [{"role": "assistant", "content": "a", "tool_calls": null},
         {"type": "function_call", "call_id": "c1", "name": "f"}]})",
     R"([{"role":"assistant","content":"a","tool_calls":[{"id":"c1","type":"function","function":)"
     R"({"name":"f","arguments":"{}"}}]}])"},
    {"tool_calls that cannot take the call",
     R"({"input": [{"role": "assistant", "content": "a", "tool_calls": {}},
         {"type": "function_call", "call_id": "c1", "name": "f"}]})",
     "error: assistant tool_calls must be an array"},
    {"call after a user message opens a turn",
     R"({"input": ["u", {"type": "function_call", "call_id": "c1", "name": "f"}]})",
     R"([{"role":"user","content":"u"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
     R"("function":{"name":"f","arguments":"{}"}}]}])"},
    {"later reasoning replaces the earlier",
     R"({"input": [{"type": "reasoning", "content": "one"}, "u", {"type": "reasoning", "content": "two"},
         {"role": "assistant", "content": "a"}, {"role": "assistant", "content": "b"}]})",
     R"([{"role":"user","content":"u"},{"role":"assistant","content":"a","reasoning_content":"two"},)"
     R"({"role":"assistant","content":"b"}])"},
    {"trailing reasoning dropped", R"({"input": ["u", {"type": "reasoning", "content": "r"}]})",
     R"([{"role":"user","content":"u"}])"},
    {"reasoning content refuses media",
     R"({"input": [{"type": "reasoning", "content": [{"type": "input_image", "image_url": "x"}]}]})",
     "error: reasoning content must contain only text items"},
    {"call id from id", R"({"input": [{"type": "function_call", "id": "fc_1", "name": "f"}]})",
     R"([{"role":"assistant","content":"","tool_calls":[{"id":"fc_1","type":"function","function":)"
     R"({"name":"f","arguments":"{}"}}]}])"},
    {"null call_id does not fall back to id",
     R"({"input": [{"type": "function_call", "call_id": null, "id": "fc_1", "name": "f"}]})",
     "error: function_call items require a string call_id"},
    {"empty call_id", R"({"input": [{"type": "function_call", "call_id": "", "name": "f"}]})",
     "error: function_call items require a string call_id"},
    {"call without a name", R"({"input": [{"type": "function_call", "call_id": "c1", "name": ""}]})",
     "error: function_call items require a string name"},
    {"call output texts joined",
     R"({"input": [{"type": "function_call_output", "call_id": "c1",
         "output": [{"type": "output_text", "text": "a"}, {"type": "output_text", "text": "b"}]}]})",
     R"([{"role":"tool","tool_call_id":"c1","content":"ab"}])"},
    {"call output without call_id", R"({"input": [{"type": "function_call_output", "call_id": 3, "output": "x"}]})",
     "error: function_call_output items require a string call_id"},
    {"call output without output", R"({"input": [{"type": "function_call_output", "call_id": "c1"}]})",
     "error: function_call_output items require output"},
    {"null call output", R"({"input": [{"type": "function_call_output", "call_id": "c1", "output": null}]})",
     "error: function output must be a string or a content array"},
};

}  // namespace

// Each case is converted on its own, so one refusal does not stop the rest of the table.
TEST(ResponsesInput, ConversionTable) {
  // EXPECT rather than ASSERT keeps the loop going; the case name shows which row failed.
  for (const Case& c : kCases) EXPECT_EQ(convert(c.body), c.want) << c.name;
}

// An agent sends the previous reply's output items and the tool's result back.
TEST(ResponsesInput, ReplyOutputSentBackPassesValidation) {
  // The items carry reply-only members (id, status, annotations, logprobs) that the conversion
  // must accept; the assistant message and the call after it merge into one message.
  ordered_json body = ordered_json::parse(R"({"input": [
    {"role": "user", "content": "weather in Oslo?"},
    {"id": "msg_1", "type": "message", "status": "completed", "role": "assistant",
     "content": [{"type": "output_text", "text": "Checking.", "annotations": [], "logprobs": []}]},
    {"id": "fc_1", "type": "function_call", "status": "completed", "call_id": "call_1", "name": "weather",
     "arguments": "{\"city\":\"Oslo\"}"},
    {"type": "function_call_output", "call_id": "call_1", "output": "sunny"}]})");
  // The result must then pass the same message validation used for chat requests.
  ordered_json messages = convert_responses_request(body);
  std::string err;
  // validate_messages fills `err` when it refuses, and the assert prints it.
  ASSERT_TRUE(validate_messages(&messages, &err)) << err;
  // user, assistant with text and call, then the tool result: three messages from four items.
  ASSERT_EQ(messages.size(), 3u);
  // The call's id comes from call_id, not from the item's "id", so it matches the tool result's
  // tool_call_id.
  EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(messages[2]["tool_call_id"], "call_1");
}

// Input elements are moved into the messages: the image text is the same
// string object, not a copy of it.
TEST(ResponsesInput, ElementsAreMovedNotCopied) {
  // One MiB of 'A' after the prefix ensures the text lives in its own heap buffer, so comparing
  // addresses shows whether it was moved or copied.
  const std::string image = "data:image/png;base64," + std::string(1 << 20, 'A');
  // Both input shapes are checked: a bare content array and a user message whose content holds the
  // part.
  for (bool content_array : {false, true}) {
    ordered_json part = ordered_json::object();
    part["type"] = "input_image";
    part["image_url"] = image;
    // Address of the image text inside `part` before any move; it stays valid only if every step
    // moves the string.
    const std::string* held = &part["image_url"].get_ref<const std::string&>();
    ordered_json body = ordered_json::object();
    if (content_array) {
      body["input"] = ordered_json::array({std::move(part)});
    } else {
      ordered_json item = ordered_json::object();
      item["role"] = "user";
      item["content"] = ordered_json::array({std::move(part)});
      body["input"] = ordered_json::array({std::move(item)});
    }
    // Building the body moved the part too, so the address still holds.
    ordered_json messages = convert_responses_request(body);
    const ordered_json& got = messages[0]["content"][0]["image_url"];
    // Same address: the string buffer moved through body and conversion untouched.
    EXPECT_EQ(&got.get_ref<const std::string&>(), held) << content_array;
    // The value check guards against the pointer matching while the content changed.
    EXPECT_EQ(got, image);
  }
}
