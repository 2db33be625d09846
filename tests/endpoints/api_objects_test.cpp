// Object ids, the usage and log-probability objects, the text-completion
// head and one JSON value sent as one event.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "endpoints/api_objects.h"
#include "endpoints/api_objects_internal.h"
#include "engine/generation.h"
#include "support/recording_stream.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

TEST(ApiObjects, SeededIds) {
  // Reseeding the calling thread's engine makes the next ids fixed; these strings change if the
  // engine or the id format changes.
  reseed_object_ids_for_test(42);
  EXPECT_EQ(make_object_id("chatcmpl-"), "chatcmpl-d2e5ee6d7fd1a20529b9bf87");
  EXPECT_EQ(make_object_id("call_"), "call_0b7e5e0f769c43da1a8f34c2");
}

TEST(ApiObjects, IdShapeAndThreads) {
  auto check = [](const std::string& id, const std::string& prefix) {
    // An id is the prefix followed by 24 lowercase hex characters, and an empty prefix is allowed.
    ASSERT_EQ(id.size(), prefix.size() + 24) << id;
    EXPECT_TRUE(id.starts_with(prefix)) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << id;
  };
  std::string a = make_object_id("resp_"), b = make_object_id("resp_");
  check(a, "resp_");
  check(b, "resp_");
  EXPECT_NE(a, b);
  // Each thread has its own engine, seeded from the system.
  std::string c, d;
  // Each thread is joined before the next starts, so c and d are set before they are read.
  std::thread([&] { c = make_object_id("msg_"); }).join();
  std::thread([&] { d = make_object_id("msg_"); }).join();
  check(c, "msg_");
  EXPECT_NE(c, d);
  check(make_object_id(""), "");
}

TEST(ApiObjects, Usage) {
  GenOutcome o;
  // A prompt_tokens of 0 falls back to the prompt vector's length: 57 + 5 gives a total of 62.
  o.prompt_tokens = 0;
  o.completion_tokens = 5;
  const std::vector<int32_t> prompt(57, 1);
  EXPECT_EQ(json_dumps(make_usage_json(o, prompt), false),
            R"({"prompt_tokens":57,"completion_tokens":5,"total_tokens":62})");
  o.prompt_tokens = 100;
  // A nonzero cached_tokens adds prompt_tokens_details and a set clamped_from is appended last;
  // with prompt_tokens at 100 the prompt vector is ignored.
  o.cached_tokens = 512;
  EXPECT_EQ(json_dumps(make_usage_json(o, prompt), false),
            R"({"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,)"
            R"("prompt_tokens_details":{"cached_tokens":512}})");
  o.clamped_from = 8192;
  EXPECT_EQ(json_dumps(make_usage_json(o, prompt), false),
            R"({"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,)"
            R"("prompt_tokens_details":{"cached_tokens":512},"clamped_from":8192})");
  // With cached_tokens back at 0 the details object is left out.
  o.cached_tokens = 0;
  EXPECT_EQ(json_dumps(make_usage_json(o, {}), false),
            R"({"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,"clamped_from":8192})");
}

TEST(ApiObjects, LogprobsAndHead) {
  EXPECT_EQ(json_dumps(make_logprobs_json({}), false), R"({"content":[]})");
  // Each float widens to double, so -0.1f prints as -0.10000000149011612; token and bytes are null
  // and top_logprobs stays empty.
  EXPECT_EQ(json_dumps(make_logprobs_json({-0.1f, -0.5f, 0.0f}), false),
            R"({"content":[{"token":null,"logprob":-0.10000000149011612,"bytes":null,"top_logprobs":[]},)"
            R"({"token":null,"logprob":-0.5,"bytes":null,"top_logprobs":[]},)"
            R"({"token":null,"logprob":0.0,"bytes":null,"top_logprobs":[]}]})");
  // model_name is global, so it is saved and put back after the header check.
  const std::string saved = model_name;
  model_name = "m-1";
  EXPECT_EQ(json_dumps(make_text_completion_header("cmpl-x", 1700000000), false),
            R"({"id":"cmpl-x","created":1700000000,"model":"m-1","object":"text_completion"})");
  model_name = saved;
}

TEST(ApiObjects, SendSseJson) {
  RecordingStream s;
  // The event uses ', ' and ': ' separators, keeps non-ASCII text as UTF-8 and ends with a blank
  // line.
  ordered_json v = ordered_json::parse(R"({"a":[1,2.5,{"b":"é"}],"c":null})");
  EXPECT_TRUE(send_sse_json(&s, v));
  EXPECT_EQ(s.bytes, "data: {\"a\": [1, 2.5, {\"b\": \"é\"}], \"c\": null}\n\n");

  RecordingStream broken;
  // From the second write on the stream fails: only the first event is recorded, and the stream
  // then reports the client as closed.
  broken.fail_from = 2;
  EXPECT_TRUE(send_sse_json(&broken, 1));
  EXPECT_FALSE(send_sse_json(&broken, 2));
  EXPECT_FALSE(send_sse_json(&broken, 3));
  EXPECT_EQ(broken.bytes, "data: 1\n\n");
  EXPECT_TRUE(broken.client_closed());
}
