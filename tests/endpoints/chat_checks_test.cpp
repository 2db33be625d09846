// Request checks of the chat and text completion routes: what is refused, with
// which status and message, in which order, and what reaches the generation.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_test_util.h"
#include "endpoints/chat.h"
#include "endpoints/completions.h"
#include "image/image_test_util.h"

namespace {

using namespace chat_test;

// A minimal valid messages member, spliced into bodies that test one other field.
const std::string kHi = R"("messages":[{"role":"user","content":"hi"}])";
// The refusal text for completion prompts the engine will not take.
const char* kRejected =
    "the engine rejected this request. Check /health for what this build supports, and that the prompt fits the "
    "context.";

// EndpointTest supplies call(), the recorded stream and seen, which records generation calls and
// their spec.
class Checks : public EndpointTest {};

// Each char becomes one id, the form in which a plain-text completion prompt is expected to reach
// the generation.
std::vector<int32_t> bytes_of(const std::string& s) { return std::vector<int32_t>(s.begin(), s.end()); }

TEST_F(Checks, TokenizerMissingComesBeforeTheBody) {
  tokenizer_loaded = false;
  const std::string saved = tokenizer_dir;
  tokenizer_dir = "models/tk";
  for (const http::Handler& h : {http::Handler(handle_chat), http::Handler(handle_completions)}) {
    // The tokenizer check comes first: a malformed, empty or message-less body still gets 503
    // naming tokenizer_dir.
    for (const char* body : {"{bad", "", R"({"messages":[]})"}) {
      Answer a = call(h, body);
      EXPECT_EQ(a.status, 503) << body;
      EXPECT_EQ(a.error,
                R"({"error":{"message":"tokenizer not loaded (models/tk); check TOKENIZER_DIR in service.conf",)"
                R"("type":"invalid_request_error","param":null,"code":null}})");
    }
  }
  tokenizer_dir = saved;
  // Neither handler started a generation.
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(Checks, RefusalsInOrder) {
  struct Case {
    bool chat;
    std::string body;
    std::string message;  // "" accepted
  };
  // A JPEG whose Huffman table counts sum to 4080, as base64.
  const std::string kBadDhtJpeg =
      image_test::base64("\xFF\xD8" + image_test::jpeg_dht(std::vector<uint8_t>(16, 255), 4080));
  // Several bodies hold more than one fault and the message names the first one checked, so the
  // list fixes the check order; for example, the tool_call_id case also carries video content and
  // a non-array tools yet reports tool_call_id. null is accepted for reasoning_effort,
  // add_vision_id and enable_thinking but refused for tool_call_format.
  const std::vector<Case> cases = {
      {true, "{bad", "1: JSON decode error"},
      {true, "[1]", "request body must be a JSON object"},
      {true, "{}", "No messages provided."},
      {true, R"({"messages":"hi"})", "No messages provided."},
      {true, R"({"messages":[]})", "No messages provided."},
      {true, R"({"messages":null})", "No messages provided."},
      {true, R"({"messages":{}})", "No messages provided."},
      // messages, images, tools, reasoning effort, boolean options, format and limits
      {true,
       R"({"messages":[{"role":"tool","tool_call_id":5,"content":"x"},{"role":"user","content":[{"type":"video"}]}],"tools":5})",
       "tool_call_id must be a string"},
      {true, R"({"messages":[{"role":"user","content":[{"type":"video"}]}],"tools":5})",
       "video input is not supported"},
      {true,
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/jpeg;base64,)" +
           kBadDhtJpeg + R"("}]}],"tools":5})",
       "failed to decode image (PNG/JPEG): bad DHT header"},
      {true, "{" + kHi + R"(,"tools":5,"reasoning_effort":"bogus"})", "tools must be an array"},
      {true, "{" + kHi + R"(,"reasoning_effort":"bogus","enable_thinking":0})", "unsupported reasoning_effort: bogus"},
      {true, "{" + kHi + R"(,"reasoning_effort":null})", ""},
      {true, R"({"messages":[],"tool_call_format":null})", "No messages provided."},
      {true, "{" + kHi + R"(,"tool_call_format":null,"enable_thinking":0})", "enable_thinking must be a boolean"},
      {true, "{" + kHi + R"(,"add_vision_id":1})", "add_vision_id must be a boolean"},
      {true, "{" + kHi + R"(,"preserve_reasoning":"true"})", "preserve_reasoning must be a boolean"},
      {true, "{" + kHi + R"(,"tool_call_format":null})", "tool_call_format must be 'xml' or 'json'"},
      {true, "{" + kHi + R"(,"tool_call_format":"XML"})", "tool_call_format must be 'xml' or 'json'"},
      {true, "{" + kHi + R"(,"tool_call_format":1})", "tool_call_format must be 'xml' or 'json'"},
      {true, "{" + kHi + R"(,"tool_call_format":"json"})", ""},
      {true, "{" + kHi + R"(,"tool_call_format":"xml","max_tool_arg_chars":-1})",
       "max_tool_arg_chars must be a non-negative integer"},
      {true, "{" + kHi + R"(,"max_tool_arg_chars":0})", ""},
      {true, "{" + kHi + R"(,"max_tool_arg_chars":1.5})", "max_tool_arg_chars must be a non-negative integer"},
      {true, "{" + kHi + R"(,"max_tool_arg_chars":null})", "max_tool_arg_chars must be a non-negative integer"},
      {true, "{" + kHi + R"(,"max_tool_arg_chars":"5"})", "max_tool_arg_chars must be a non-negative integer"},
      {true, "{" + kHi + R"(,"max_tool_response_chars":-3})", "max_tool_response_chars must be a non-negative integer"},
      {true, "{" + kHi + R"(,"max_tool_response_chars":12})", ""},
      {true, "{" + kHi + R"(,"add_vision_id":null,"enable_thinking":null})", ""},
      {true, "{" + kHi + R"(,"temperature":"hot"})", "temperature must be a number"},
      {true, "{" + kHi + R"(,"stream":"yes"})", "stream must be a boolean"},
      {true, "{" + kHi + R"(,"stream_options":1})", "stream_options must be an object"},
      // include_usage is read before the stream/logprobs refusal, also without a stream
      {true, "{" + kHi + R"(,"stream":true,"logprobs":true,"stream_options":{"include_usage":1}})",
       "include_usage must be a boolean"},
      {true, "{" + kHi + R"(,"stream":true,"logprobs":true})",
       "logprobs with stream=true is not supported in this build"},
      {true, "{" + kHi + R"(,"logprobs":true})", ""},
      {true, "{" + kHi + R"(,"model":"other","n":3,"parallel_tool_calls":false,"functions":[]})", ""},
      {false, "{}", kRejected},
      {false, R"({"prompt":null})", kRejected},
      {false, R"({"prompt":""})", kRejected},
      {false, R"({"prompt":[]})", kRejected},
      {false, R"({"prompt":[1,2,3]})", kRejected},
      {false, R"({"prompt":{"text":"a"}})", kRejected},
      {false, R"({"prompt":7})", kRejected},
      {false, R"({"prompt":"x","stream":true,"logprobs":true})",
       "logprobs with stream=true is not supported in this build"},
      {false, R"({"prompt":"x","stream":1})", "stream must be a boolean"},
      {false, R"({"prompt":"x","logprobs":true,"n":3,"echo":true})", ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh record and stream and reseeds ids to 42, so the last check can
    // show that no id was drawn: the first id after the reseed is still the seeded one.
    seen = Seen{};
    stream = RecordingStream{};
    reseed_object_ids_for_test(42);
    Answer a = call(c.chat ? http::Handler(handle_chat) : http::Handler(handle_completions), c.body);
    // An empty message means accepted: status 200 and exactly one generation call.
    if (c.message.empty()) {
      EXPECT_EQ(a.status, 200) << c.body << " -> " << a.body;
      EXPECT_EQ(seen.calls, 1) << c.body;
      continue;
    }
    EXPECT_EQ(a.status, 400) << c.body;
    // Refusals use status 400 and the invalid_request_error body with a null param.
    EXPECT_EQ(a.error, http::error_body(c.message, "invalid_request_error", "null")) << c.body;
    // Refused before any id was made, any slot taken or anything sent.
    EXPECT_EQ(seen.calls, 0) << c.body;
    EXPECT_TRUE(stream.bytes.empty()) << c.body;
    EXPECT_EQ(make_object_id("x-"), "x-d2e5ee6d7fd1a20529b9bf87") << c.body;
  }
}

TEST_F(Checks, CompletionPromptForms) {
  // Only the first element of an array is used, byte for byte.
  ASSERT_EQ(call(handle_completions, R"({"prompt":["a","b"]})").status, 200);
  EXPECT_EQ(seen.spec.prompt, bytes_of("a"));
  // A special-token marker at the start does not arrive as bytes: the first id, 248046, is above
  // any byte value.
  ASSERT_EQ(call(handle_completions, R"({"prompt":"<|im_end|> x"})").status, 200);
  EXPECT_EQ(seen.spec.prompt.front(), 248046);
  EXPECT_FALSE(seen.had_text_fn);
  EXPECT_TRUE(seen.req_id.starts_with("cmpl-"));
}

TEST_F(Checks, NullVisionIdReachesTheRenderer) {
  ASSERT_EQ(call(handle_chat, "{" + kHi + "}").status, 200);
  const std::vector<int32_t> plain = seen.spec.prompt;
  // A null add_vision_id yields exactly the prompt of a body without it.
  ASSERT_EQ(call(handle_chat, "{" + kHi + R"(,"add_vision_id":null})").status, 200);
  EXPECT_EQ(seen.spec.prompt, plain);
  EXPECT_TRUE(seen.req_id.starts_with("chatcmpl-"));
}

TEST_F(Checks, OverridesShapeTheRequest) {
  {
    // Overrides are shared with the handlers, so they are replaced under server_overrides_mutex.
    MutexLock lk(server_overrides_mutex);
    // force replaces the request's temperature of 1.5 with 0.25; default fills max_tokens with 7
    // because the body gives none.
    server_overrides = validate_overrides(ordered_json::parse(
        R"({"temperature":{"mode":"force","value":0.25},"max_tokens":{"mode":"default","value":7}})"));
  }
  for (const http::Handler& h : {http::Handler(handle_chat), http::Handler(handle_completions)}) {
    // The body holds both messages and prompt, so the same text serves both handlers.
    Answer a = call(h, "{" + kHi + R"(,"prompt":"p","temperature":1.5})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_FLOAT_EQ(seen.spec.sampling.temperature, 0.25f);
    EXPECT_EQ(seen.spec.max_tokens, 7);
    // Exactly one response header announces that overrides applied.
    ASSERT_EQ(a.headers.size(), 1u);
    EXPECT_EQ(a.headers[0].first, "X-Tavrin-Overrides");
  }
}

}  // namespace
