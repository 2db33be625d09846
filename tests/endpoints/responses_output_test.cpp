// The objects of a /v1/responses reply: parts, items, the response object and
// the output array.
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "endpoints/responses_output.h"
#include "engine/generation.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// Serializes through the project's writer so each expectation compares exact text, including key
// order, which ordered_json keeps as inserted.
std::string dump(const ordered_json& v) { return json_dumps(v, false); }

// Sets the global model_name for one test and restores it in the destructor, so a later change
// inside the test, such as setting "m2" below, does not leak into other tests.
struct ModelName {
  // The member initializer runs before the constructor body, so the prior name is captured before
  // it is overwritten.
  std::string saved = model_name;
  explicit ModelName(const char* name) { model_name = name; }
  ~ModelName() { model_name = saved; }
};

}  // namespace

TEST(ResponsesOutput, PartsAndItems) {
  // Even empty text yields a full part: the annotations and logprobs arrays are always present and
  // the keys come in this fixed order.
  EXPECT_EQ(dump(make_output_text_part("")), R"({"type":"output_text","text":"","annotations":[],"logprobs":[]})");
  EXPECT_EQ(dump(make_message_item("msg_1", "in_progress", "")),
            R"({"id":"msg_1","type":"message","status":"in_progress","role":"assistant",)"
            R"("content":[{"type":"output_text","text":"","annotations":[],"logprobs":[]}]})");
  // The quotes in the text come out escaped, so the text is stored as a JSON string value rather
  // than spliced into the output.
  EXPECT_EQ(dump(make_message_item("msg_2", "completed", "hi \"there\"")),
            R"({"id":"msg_2","type":"message","status":"completed","role":"assistant",)"
            R"("content":[{"type":"output_text","text":"hi \"there\"","annotations":[],"logprobs":[]}]})");
  // The arguments stay a string: the JSON text {"a":1} becomes an escaped string value, not a
  // nested object.
  EXPECT_EQ(dump(make_function_call_item("fc_1", "call_1", "completed", "get", R"({"a":1})")),
            R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_1","name":"get",)"
            R"("arguments":"{\"a\":1}"})");
}

TEST(ResponsesOutput, ResponseObject) {
  ModelName model("m1");
  GenSpec spec;
  // 57 prompt tokens; the case where the engine reports 0 prompt tokens expects input_tokens 57
  // and total 57 + 5 = 62.
  spec.prompt.assign(57, 1);
  ResponseContext ctx{"resp_1", 1700000000, true, &spec};
  const std::string head = R"({"id":"resp_1","object":"response","created_at":1700000000,)";

  struct Case {
    const char* name;
    const char* status;
    // Becomes spec.max_tokens; 0 and -1 both render max_output_tokens as null, while positive
    // values such as 512 are printed.
    int32_t budget;
    bool parallel;
    bool with_outcome;
    int64_t prompt_tokens;
    const char* finish;
    const char* want;  // after the common head
  };
  // Without an outcome, usage is null and there are no incomplete_details, even with finish
  // "length". With an outcome, an incomplete status gets reason max_output_tokens for finish
  // "length" and invalid_tool_call for "stop".
  const Case cases[] = {
      {"created", "in_progress", 0, true, false, 0, "",
       R"("status":"in_progress","model":"m1","output":[],"parallel_tool_calls":true,"max_output_tokens":null,"usage":null})"},
      {"incomplete without an outcome has no details", "incomplete", 512, true, false, 0, "length",
       R"("status":"incomplete","model":"m1","output":[],"parallel_tool_calls":true,"max_output_tokens":512,"usage":null})"},
      {"completed", "completed", 512, false, true, 10, "stop",
       R"("status":"completed","model":"m1","output":[],"parallel_tool_calls":false,"max_output_tokens":512,)"
       R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})"},
      {"prompt length when the engine reports none", "completed", -1, true, true, 0, "stop",
       R"("status":"completed","model":"m1","output":[],"parallel_tool_calls":true,"max_output_tokens":null,)"
       R"("usage":{"input_tokens":57,"output_tokens":5,"total_tokens":62}})"},
      {"cut by the budget", "incomplete", 5, true, true, 10, "length",
       R"("status":"incomplete","model":"m1","output":[],"parallel_tool_calls":true,"max_output_tokens":5,)"
       R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15},"incomplete_details":{"reason":"max_output_tokens"}})"},
      {"malformed call", "incomplete", 1, true, true, 10, "stop",
       R"("status":"incomplete","model":"m1","output":[],"parallel_tool_calls":true,"max_output_tokens":1,)"
       R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15},"incomplete_details":{"reason":"invalid_tool_call"}})"},
  };
  for (const Case& c : cases) {
    // spec and ctx are shared by every case, so each varying field is reassigned on every pass.
    spec.max_tokens = c.budget;
    ctx.parallel_tool_calls = c.parallel;
    GenOutcome outcome;
    outcome.prompt_tokens = c.prompt_tokens;
    // Fixed at 5, hence output_tokens 5 and total_tokens = input + 5 in every expectation, for
    // example 10 + 5 = 15.
    outcome.completion_tokens = 5;
    outcome.finish_reason = c.finish;
    EXPECT_EQ(dump(make_response_object(ctx, c.status, ordered_json::array(), c.with_outcome ? &outcome : nullptr)),
              head + c.want)
        << c.name;
  }

  // The output is copied in; the model name is read when the object is built.
  ordered_json output = ordered_json::array();
  output.push_back(make_message_item("msg_1", "completed", "x"));
  // Changed after the output is built but before the object is, which shows the name is read at
  // build time.
  model_name = "m2";
  ordered_json obj = make_response_object(ctx, "completed", output, nullptr);
  // Clearing the source afterwards shows the object holds its own copy of the output array.
  output.clear();
  EXPECT_EQ(obj["model"], "m2");
  ASSERT_EQ(obj["output"].size(), 1u);
  EXPECT_EQ(obj["output"][0]["id"], "msg_1");
}

TEST(ResponsesOutput, SetOutputItem) {
  ordered_json output = ordered_json::array();
  // Index 2 on an empty array pads with nulls, giving three slots.
  set_output_item(output, 2, "c");
  EXPECT_EQ(dump(output), R"([null,null,"c"])");
  set_output_item(output, 0, "a");
  EXPECT_EQ(dump(output), R"(["a",null,"c"])");
  // An existing index is replaced in place and the size stays 3.
  set_output_item(output, 2, "c2");
  EXPECT_EQ(dump(output), R"(["a",null,"c2"])");
  // An index equal to the size appends.
  set_output_item(output, 3, "d");
  EXPECT_EQ(dump(output), R"(["a",null,"c2","d"])");
  // A call whose start was never handled has index -1: nothing is stored.
  set_output_item(output, -1, "x");
  EXPECT_EQ(dump(output), R"(["a",null,"c2","d"])");
}
