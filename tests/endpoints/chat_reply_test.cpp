// Reply shapes of the chat and text completion routes, byte for byte against
// golden files, through the scripted runner and a recording stream.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_test_util.h"
#include "endpoints/chat.h"
#include "endpoints/completions.h"
#include "endpoints/generation_hook_internal.h"

namespace {

using namespace chat_test;

// The members are written without braces so that chat() can append further members after them
// inside one object.
const std::string kHi = R"("messages":[{"role":"user","content":"hi"}])";
const std::string kWeather =
    R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",)"
    R"("properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]}}}])";
const std::string kCallXml =
    "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=days>\n3\n"
    "</parameter>\n</function>\n</tool_call>";

class Replies : public EndpointTest {
 protected:
  // Wraps kHi and the extra members in braces and expects status 200. It returns the recorded
  // stream bytes when the handler streamed, and the body when it did not. With with_stream false
  // the call gets no stream object.
  std::string chat(const std::string& members, bool with_stream = true) {
    Answer a = call(handle_chat, "{" + kHi + members + "}", with_stream);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.streaming ? stream.bytes : a.body;
  }
  std::string completions(const std::string& members) {
    Answer a = call(handle_completions, R"({"prompt":"Say hi")" + members + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.streaming ? stream.bytes : a.body;
  }
};

TEST_F(Replies, WholeChatReplies) {
  // "</think>" falls inside the first piece: "Let me see." becomes reasoning, and the content
  // "Hello!" is joined across both pieces.
  script.steps = {piece("Let me see.</think>\n\nHel"), piece("lo!")};
  script.prompt_tokens = 12;
  expect_golden("chat/whole_reasoning_and_content.json", chat(""));

  // Only a call: content is "", reasoning_content stays, finish "tool_calls".
  script.steps = {piece(kCallXml)};
  // The script is not reset, so prompt_tokens 12 from the first reply carries into this golden
  // file along with the cached count.
  script.cached_tokens = 8;
  expect_golden("chat/whole_tool_call_only.json", chat(R"(,"enable_thinking":false,)" + kWeather));

  // Log-probabilities only when asked for, after the message.
  script = Script{};
  script.steps = {piece("Hi")};
  script.logprobs = {-0.5f, -0.1f};
  expect_golden("chat/whole_logprobs.json", chat(R"(,"enable_thinking":false,"logprobs":true)"));
  // Without a stream object a streaming request is answered whole.
  EXPECT_EQ(call(handle_chat, "{" + kHi + R"(,"stream":true})", false).streaming, false);
}

TEST_F(Replies, WholeCompletionReplies) {
  script.steps = {piece("Hi "), piece("there")};
  // The finish set by the script passes through as the reply's finish_reason.
  script.finish = "length";
  expect_golden("completions/whole_text.json", completions(""));
  script.logprobs = {-0.5f, -0.1f};
  // The script keeps its steps and finish, and only the logprobs and the request's n change
  // between the two golden files.
  expect_golden("completions/whole_logprobs.json", completions(R"(,"logprobs":true,"n":3)"));
}

TEST_F(Replies, FinishReason) {
  struct Case {
    std::string members;
    std::string text;
    std::string outcome;
    std::string finish;
    bool calls;
  };
  const std::string tools = R"(,"enable_thinking":false,)" + kWeather;
  // Each case gives the script's text and outcome, the finish_reason expected in the reply, and
  // whether a whole reply holds "tool_calls".
  const std::vector<Case> cases = {
      {tools, "plain", "stop", "stop", false},
      {tools, "plain", "length", "length", false},
      {tools, kCallXml, "stop", "tool_calls", true},
      // a complete call and then one cut off by the budget
      {tools, kCallXml + "\n<tool_call>\n<function=get_weather>\n<parameter=ci", "length", "length", true},
      // an unterminated call is malformed
      {tools, "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</tool_call>", "stop",
       "length", false},
      // tool_choice none: markup stays content
      {tools + R"(,"tool_choice":"none")", kCallXml, "stop", "stop", false},
  };
  // Every case runs both whole and streamed. The stream is reset each time so that events from the
  // previous run are not counted.
  for (const Case& c : cases) {
    script.steps = {piece(c.text)};
    script.finish = c.outcome;
    for (bool streamed : {false, true}) {
      stream = RecordingStream{};
      std::string out = chat(c.members + (streamed ? R"(,"stream":true)" : ""));
      std::string finish = "\"finish_reason\":\"" + c.finish + "\"";
      if (streamed) {
        // Streamed chunks are dumped with a space after each colon, while whole replies are
        // compact, so the finish string has two forms.
        finish = "\"finish_reason\": \"" + c.finish + "\"";
        ASSERT_GE(stream.events.size(), 2u);
        // Without include_usage the last event is [DONE], so the event before it is the final
        // chunk carrying finish_reason.
        out = stream.events[stream.events.size() - 2];
      }
      EXPECT_NE(out.find(finish), std::string::npos) << c.text << "\n" << out;
      if (!streamed) {
        // Only the whole reply is checked for "tool_calls", because the final streamed chunk does
        // not repeat the calls.
        EXPECT_EQ(out.find("\"tool_calls\"") != std::string::npos, c.calls) << out;
        if (c.members.find("none") != std::string::npos) {
          EXPECT_NE(out.find("<function=get_weather>"), std::string::npos);
        }
      }
    }
  }
}

TEST_F(Replies, ChatStreams) {
  // The tick between the pieces lets the runner report liveness with no text.
  script.steps = {piece("Hel"), tick(), piece("lo")};
  script.prompt_tokens = 9;
  expect_golden("chat/stream_text_with_usage.sse",
                chat(R"(,"enable_thinking":false,"stream":true,"stream_options":{"include_usage":true})"));

  // One piece ends the reasoning and starts the answer: reasoning first.
  stream = RecordingStream{};
  script.steps = {piece("Thinking"), piece(" more</think>\n\nThe answer"), piece(" is 4.")};
  expect_golden("chat/stream_reasoning_then_answer.sse", chat(R"(,"stream":true)"));

  // Start chunk with empty arguments, pieces with only index and arguments,
  // nothing for the completed call.
  stream = RecordingStream{};
  // The city value "Paris" is split across two pieces.
  script.steps = {piece("Checking.\n<tool_call>\n<function=get_weather>\n<parameter=city>\nPar"),
                  piece("is\n</parameter>\n"), piece("</function>\n</tool_call>")};
  expect_golden("chat/stream_tool_call.sse", chat(R"(,"enable_thinking":false,"stream":true,)" + kWeather));
}

TEST_F(Replies, ForcedNamedCall) {
  const std::string forced =
      R"(,"stream":true,"tool_choice":{"type":"function","function":{"name":"get_weather"}},)" + kWeather;
  // xml: the call start goes out before the generation (and its slot wait) begins.
  size_t sent_before_run = 0;
  // The wrapper records how many events had gone out when the generation starts, then hands off to
  // the scripted run.
  set_generation_runner_for_test(
      [&](GenSpec& spec, const GenTextFn& on_text, const std::string& id, const GenAliveFn& alive) {
        sent_before_run = stream.events.size();
        return run(spec, on_text, id, alive);
      });
  script.steps = {tick(), piece("<parameter=city>\nRome\n</parameter>\n</function>\n</tool_call>")};
  expect_golden("chat/stream_forced_named_xml.sse", chat(forced));
  // Exactly one event, the forced call's start, went out before the run.
  EXPECT_EQ(sent_before_run, 1u);

  // json: the prefix gives no chunk.
  stream = RecordingStream{};
  script.steps = {tick(), piece(R"({"name": "get_weather", "arguments": {"city": "Rome"}}</tool_call>)")};
  expect_golden("chat/stream_forced_named_json.sse", chat(forced + R"(,"tool_call_format":"json")"));
  // Zero events were sent before the generation in the json format.
  EXPECT_EQ(sent_before_run, 0u);
}

TEST_F(Replies, RoleOnTheFirstChunkOnly) {
  // A tick first: the exact opening event.
  script.steps = {tick(), piece("Hi"), tick()};
  chat(R"(,"enable_thinking":false,"stream":true)");
  // The opening is compared byte for byte, including the id, created and model fields, and its
  // delta holds the role with empty content.
  const std::string first =
      "data: {\"id\": \"chatcmpl-d2e5ee6d7fd1a20529b9bf87\", \"created\": 1767225600, \"model\": \"corvel-chat\", "
      "\"object\": \"chat.completion.chunk\", \"choices\": [{\"index\": 0, \"finish_reason\": null, \"delta\": "
      "{\"role\": \"assistant\", \"content\": \"\"}}]}\n\n";
  ASSERT_EQ(stream.bytes.substr(0, first.size()), first);
  size_t roles = 0;
  // The role must appear in exactly one event, even with ticks both before and after the text.
  for (const std::string& e : stream.events) roles += e.find("\"role\"") != std::string::npos;
  EXPECT_EQ(roles, 1u);

  // Nothing generated: the final chunk is the first and carries the role.
  stream = RecordingStream{};
  reseed_object_ids_for_test(42);
  script.steps = {};
  chat(R"(,"enable_thinking":false,"stream":true)");
  // With no steps, the run sends only the final chunk and then [DONE].
  ASSERT_EQ(stream.events.size(), 2u);
  EXPECT_NE(stream.events[0].find(R"("finish_reason": "stop", "delta": {"role": "assistant"}})"), std::string::npos)
      << stream.events[0];
  EXPECT_EQ(stream.events[1], "[DONE]");
}

TEST_F(Replies, CompletionStreams) {
  // The leading tick comes before any text, and usage is asked for, so the golden file includes
  // the usage chunk.
  script.steps = {tick(), piece("Hi "), piece("there")};
  script.prompt_tokens = 6;
  expect_golden("completions/stream_with_usage.sse",
                completions(R"(,"stream":true,"stream_options":{"include_usage":true})"));
  stream = RecordingStream{};
  script.steps = {piece("x")};
  std::string plain = completions(R"(,"stream":true)");
  // Without include_usage there is no usage chunk, and text completion chunks never carry a role.
  EXPECT_EQ(plain.find("\"usage\""), std::string::npos);
  EXPECT_EQ(plain.find("\"role\""), std::string::npos);
  EXPECT_EQ(stream.events.back(), "[DONE]");
}

}  // namespace
