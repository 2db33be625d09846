// How the streams of the chat and text completion routes end: a client that
// leaves, a failed send in the tail, and generation errors before and after
// the stream started.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_test_util.h"
#include "endpoints/chat.h"
#include "endpoints/completions.h"

namespace {

using namespace chat_test;

const std::string kChat = R"({"messages":[{"role":"user","content":"hi"}],"enable_thinking":false,"stream":true})";
const std::string kCompletion = R"({"prompt":"hi","stream":true,"stream_options":{"include_usage":true}})";

class StreamEnds : public EndpointTest {};

TEST_F(StreamEnds, ChatClientLeavingGetsNoFurtherWrite) {
  // Seen by the tick before sending.
  script.steps = {piece("a"), close(), tick(), piece("b")};
  Answer a = call(handle_chat, kChat);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(stream.sends(), 1u);
  // Seen by the text callback before feeding.
  stream = RecordingStream{};
  script.steps = {piece("a"), close(), piece("b")};
  call(handle_chat, kChat);
  EXPECT_EQ(stream.sends(), 1u);
  EXPECT_EQ(stream.bytes.find("[DONE]"), std::string::npos);
}

TEST_F(StreamEnds, ChatTailStopsAtAFailedSend) {
  // Sends: the first reasoning (or content) chunk; with thinking on, the
  // reasoning tail the filter held back; the final chunk; the usage chunk; [DONE].
  struct Case {
    std::string body;
    size_t fail_from;
  };
  const std::string thinking = R"({"messages":[{"role":"user","content":"hi"}],"stream":true,)"
                               R"("stream_options":{"include_usage":true}})";
  const std::vector<Case> cases = {
      {thinking, 2},  // reasoning tail
      {thinking, 3},  // final chunk
      {thinking, 4},  // usage chunk
      {kChat, 2},     // final chunk without thinking
  };
  for (const Case& c : cases) {
    stream = RecordingStream{};
    stream.fail_from = c.fail_from;
    script.steps = {piece("a</thi")};
    Answer a = call(handle_chat, c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(stream.sends(), c.fail_from) << c.body;
  }
  // Nothing fails: all five go out.
  stream = RecordingStream{};
  call(handle_chat, thinking);
  EXPECT_EQ(stream.sends(), 5u);
  EXPECT_EQ(stream.events.back(), "[DONE]");
}

TEST_F(StreamEnds, ForcedCallStartFailingRunsNoGeneration) {
  stream.fail_from = 1;
  call(handle_chat,
       R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"tool_choice":"required",)"
       R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}}]})");
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(stream.sends(), 1u);
}

TEST_F(StreamEnds, CompletionTailIsWrittenAfterTheClientLeft) {
  // The second piece fails; the final, usage and [DONE] sends are still made.
  stream.fail_from = 2;
  script.steps = {piece("a"), piece("b"), piece("c")};
  Answer a = call(handle_completions, kCompletion);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(stream.sends(), 5u);
  // A closed client ends the generation at the next tick; the tail still goes out.
  stream = RecordingStream{};
  script.steps = {close(), tick(), piece("b")};
  call(handle_completions, kCompletion);
  EXPECT_EQ(stream.sends(), 3u);
  EXPECT_EQ(stream.events.back(), "[DONE]");
}

TEST_F(StreamEnds, NonStreamingClientLeavingStillGetsItsReply) {
  for (const http::Handler& h : {http::Handler(handle_chat), http::Handler(handle_completions)}) {
    script.steps = {tick(), close(), tick()};
    stream = RecordingStream{};
    Answer a = call(h, R"({"messages":[{"role":"user","content":"hi"}],"prompt":"p"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.streaming);
    EXPECT_NE(a.body.find("\"usage\""), std::string::npos);
    EXPECT_TRUE(stream.bytes.empty());
  }
}

TEST_F(StreamEnds, ErrorBeforeAnythingWasSentIsAnOrdinaryError) {
  for (const std::string& body : {kChat, kCompletion}) {
    script.steps = {fail(503, "engine busy")};
    stream = RecordingStream{};
    Answer a = call(body == kChat ? http::Handler(handle_chat) : http::Handler(handle_completions), body);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.error, http::error_body("engine busy", "server_error", "server_error"));
    EXPECT_TRUE(stream.bytes.empty());
  }
}

}  // namespace
