// POST /v1/responses through a scripted generation: the order of the request
// checks, the reply object, the event stream (goldens under
// tests/fixtures/responses), its endings and its failed sends.
#include <string>
#include <vector>

#include "endpoints/request_params.h"
#include "image/image_test_util.h"
#include "responses_handler_support.h"

using namespace resp_test;

namespace {

// One function tool, get_weather, whose object parameters require a string city; with_tools
// splices it into request bodies.
const char* kWeatherTool =
    R"([{"type": "function", "name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}])";

// Thinking off: the generated text is all answer.
std::string with_tools(const std::string& rest) {
  // `rest` is the remaining members without braces, e.g. with_tools(R"("input": "x")") yields
  // {"enable_thinking": false, "tools": [...], "input": "x"}, so callers must not add their own
  // braces or a leading comma.
  return "{\"enable_thinking\": false, \"tools\": " + std::string(kWeatherTool) + ", " + rest + "}";
}

// A complete XML-form call of get_weather with city Paris; tests use it whole, cut at 40
// characters across two pieces, or truncated to make a malformed call.
const std::string kCall =
    "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>";

// Parses every recorded event and keeps its "type" in send order, so sequences of events can be
// compared as plain strings.
std::vector<std::string> types_of(const Result& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events()) out.push_back(e["type"].get<std::string>());
  return out;
}

// Every body breaks one check and must give 400 with the expected message start, never reach the
// runner and write nothing to the stream. Pairs of cases pin the order: a bad instructions without
// input reports the missing input, bad enable_thinking or preserve_thinking wins over bad tools,
// and bad tools wins over bad preserve_reasoning.
TEST_F(ResponsesHandlerTest, RefusalsComeInStepOrderBeforeAnyGeneration) {
  // The tools message is taken from parse_tools_param itself, so the expected text follows that
  // function's wording.
  std::string tools_error;
  try {
    parse_tools_param(ordered_json::parse(R"({"tools": 5})"));
  } catch (const http::Error& e) {
    tools_error = e.message;
  }
  // An empty message would make the starts_with check below match any error, so the test stops if
  // parse_tools_param accepted 5.
  ASSERT_FALSE(tools_error.empty());
  struct Case {
    const char* body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{", "1: JSON decode error"},
      {"[1]", "request body must be a JSON object"},
      {"{}", "input is required"},
      {R"({"input": null, "instructions": "x"})", "input is required"},
      {R"({"instructions": 5})", "input is required"},
      {R"({"input": "x", "instructions": 5})", "instructions must be a string"},
      {R"({"input": []})", "input must not be empty"},
      {R"({"input": 5})", "input must be a string or array"},
      {R"({"input": [{"role": "tool", "content": "x"}]})",
       "only user and assistant input messages are supported in this build"},
      {R"({"input": "x", "stream": "yes"})", "stream must be a boolean"},
      {R"({"input": "x", "parallel_tool_calls": 1})", "parallel_tool_calls must be a boolean"},
      {R"({"input": "x", "enable_thinking": 1, "tools": 5})", "enable_thinking must be a boolean"},
      {R"({"input": "x", "preserve_thinking": "no", "tools": 5})", "preserve_thinking must be a boolean"},
      {R"({"input": "x", "preserve_reasoning": 1, "tools": 5})", tools_error},
      {R"({"input": "x", "preserve_reasoning": 1})", "preserve_reasoning must be a boolean"},
      {R"({"input": "x", "auto_disable_thinking_with_tools": 1})",
       "auto_disable_thinking_with_tools must be a boolean"},
      {R"({"input": "x", "tool_call_format": null})", "tool_call_format must be 'xml' or 'json'"},
      {R"({"input": "x", "tool_call_format": "XML"})", "tool_call_format must be 'xml' or 'json'"},
      {R"({"input": "x", "max_tool_arg_chars": -1})", "max_tool_arg_chars must be a non-negative integer"},
      {R"({"input": "x", "max_tool_arg_chars": 1.5})", "max_tool_arg_chars must be a non-negative integer"},
      {R"({"input": "x", "max_tool_response_chars": "9"})", "max_tool_response_chars must be a non-negative integer"},
      {R"({"input": "x", "reasoning": "high"})", "reasoning must be an object"},
      {R"({"input": "x", "reasoning": {"effort": 3}})", "reasoning_effort must be a string"},
      {R"({"input": "x", "reasoning": {"effort": "huge"}})", "unsupported reasoning_effort: huge"},
      {R"({"input": "x", "reasoning": {"summary": 1}})", "reasoning.summary must be a string"},
      {R"({"input": "x", "reasoning": {"generate_summary": true}})", "reasoning.generate_summary must be a string"},
      {R"({"input": "x", "logprobs": true, "temperature": 0})", "logprobs applies to the sampler"},
      {R"({"input": "x", "max_output_tokens": 0})", "max_output_tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result r = call(c.body);
    EXPECT_EQ(r.status, 400);
    // Cases give only the start of the message, which lets "max_output_tokens" and the JSON decode
    // case match whatever text follows.
    EXPECT_TRUE(r.error.starts_with(c.message)) << r.error;
    EXPECT_FALSE(r.ran);
    // No bytes at all, not even a keep-alive, proves the refusal comes before the stream is
    // touched.
    EXPECT_TRUE(r.stream.bytes.empty());
  }
}

// The body is not even JSON, yet the answer is 503, so the tokenizer check runs before the body is
// parsed; the message carries tokenizer_dir.
TEST_F(ResponsesHandlerTest, NoTokenizerIsA503BeforeTheBodyIsRead) {
  tokenizer_loaded = false;
  tokenizer_dir = "models/tokenizer";
  Result r = call("{not json");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error, "tokenizer not loaded (models/tokenizer); check TOKENIZER_DIR in service.conf");
}

// Each body must reach the runner with 200: null counts as absent for the max_tool_* limits,
// reasoning, its members and instructions, and members such as a top-level reasoning_effort,
// add_vision_id, stream_options and a numeric model are accepted as sent. logprobs is accepted
// here with streaming, unlike the temperature 0 refusal above.
TEST_F(ResponsesHandlerTest, AcceptedValuesAndIgnoredMembers) {
  for (const char* body : {
           R"({"input": "x", "max_tool_arg_chars": 0, "max_tool_response_chars": null})",
           R"({"input": "x", "max_tool_arg_chars": null})",
           R"({"input": "x", "reasoning_effort": "bogus", "add_vision_id": "bogus", "stream_options": 1})",
           R"({"input": "x", "reasoning": null})",
           R"({"input": "x", "reasoning": {"effort": null, "summary": null, "generate_summary": "auto"}})",
           R"({"input": "x", "logprobs": true, "stream": true})",
           R"({"input": "x", "model": 5, "instructions": null})",
       }) {
    SCOPED_TRACE(body);
    // One text piece is enough for each call to finish normally.
    Result r = call(body, Script{{piece("ok")}});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.ran);
  }
}

TEST_F(ResponsesHandlerTest, PromptCarriesSystemTextEffortAndPrefill) {
  // instructions first, then system and developer items in input order, whatever their place.
  Result r = call(R"({"instructions": "A", "input": [{"role": "developer", "content": "B"},
                     {"role": "user", "content": "Hi"}, {"role": "system", "content": [{"type": "input_text", "text": "C"}]}]})");
  ASSERT_EQ(r.status, 200) << r.error;
  // The system turn joins instructions, then developer and system texts in input order, with a
  // blank line between them, and comes before the user turn even though a system item came after
  // it.
  EXPECT_TRUE(r.prompt().starts_with("<|im_start|>system\nA\n\nB\n\nC<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"))
      << r.prompt();

  // "High" is accepted in mixed case and gives the same prompt as "xhigh", while "low" gives a
  // different one.
  Result high = call(R"({"input": "x", "reasoning": {"effort": "High"}})");
  Result xhigh = call(R"({"input": "x", "reasoning": {"effort": "xhigh"}})");
  Result low = call(R"({"input": "x", "reasoning": {"effort": "low"}})");
  ASSERT_EQ(high.status, 200) << high.error;
  EXPECT_EQ(high.prompt(), xhigh.prompt());
  EXPECT_NE(high.prompt(), low.prompt());

  // A named call is opened by the prompt itself.
  Result forced = call(with_tools(R"("input": "x", "tool_choice": {"type": "function", "name": "get_weather"})"));
  ASSERT_EQ(forced.status, 200) << forced.error;
  const std::string tail = "<tool_call>\n<function=get_weather>\n";
  // Compares only the last tail.size() characters of the prompt.
  EXPECT_EQ(forced.prompt().substr(forced.prompt().size() - tail.size()), tail);
}

TEST_F(ResponsesHandlerTest, InputImagesReachTheEngine) {
  const std::string url =
      "data:image/png;base64," +
      image_test::base64(image_test::rgb_png(40, 30, [](uint32_t x, uint32_t y, int c) { return x * 5 + y + c; }));
  const std::string part = R"({"type": "input_image", "image_url": ")" + url + R"("})";
  // Two shapes: a bare content array with the image first, and a user message with the image after
  // the text; each must give exactly one grid and one pixel buffer.
  for (const std::string& input : {
           "[" + part + R"(, {"type": "input_text", "text": "what is it?"}])",
           R"([{"role": "user", "content": [{"type": "input_text", "text": "what is it?"}, )" + part + "]}]",
       }) {
    // The data URL is long, so only its first 60 characters go into the trace.
    SCOPED_TRACE(input.substr(0, 60));
    Result r = call(R"({"input": )" + input + "}", Script{{piece("a cat")}}, false);
    ASSERT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(r.spec.image_grids.size(), 1u);
    ASSERT_EQ(r.spec.image_pixels.size(), 1u);
    EXPECT_FALSE(r.spec.image_pixels[0].empty());
    // The prompt carries the vision placeholder where the image goes.
    EXPECT_NE(r.prompt().find("<|vision_start|><|image_pad|>"), std::string::npos) << r.prompt();
  }
}

TEST_F(ResponsesHandlerTest, BudgetOverrideLandsInMaxOutputTokens) {
  {
    // server_overrides is shared state guarded by this mutex; the block releases the lock before
    // the handler runs.
    MutexLock lk(server_overrides_mutex);
    server_overrides = ordered_json::parse(R"({"max_tokens": {"mode": "default", "value": 7}})");
  }
  // The request has no max_output_tokens, so the "default" override of 7 supplies the budget.
  Result r = call(R"({"input": "x"})", Script{{piece("ok")}}, false);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.spec.max_tokens, 7);
  EXPECT_EQ(r.body()["max_output_tokens"], 7);
  bool header = false;
  // Headers are name/value pairs; the loop only records whether the overrides header is present.
  for (const auto& [name, value] : r.res.headers) header |= name == "X-Tavrin-Overrides";
  EXPECT_TRUE(header);
}

// ---- Non-streamed reply ----

TEST_F(ResponsesHandlerTest, PlainReplyGolden) {
  // Two pieces are joined into one text; with_stream false gives a plain JSON body.
  Result r = call(R"({"input": "Hi", "enable_thinking": false})", Script{{piece("Hello"), piece(" world")}}, false);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.res.content_type, "application/json");
  EXPECT_FALSE(r.res.streaming);
  expect_golden("reply_plain_text.json", r.res.body);
  // The id the runner saw is the id returned in the reply.
  EXPECT_EQ(r.req_id, r.body()["id"]);
}

// With only a call generated there is no text, so output holds just the function_call item;
// parallel_tool_calls false is echoed back.
TEST_F(ResponsesHandlerTest, CallOnlyReplyHasNoMessageItem) {
  Result r = call(with_tools(R"("input": "weather?", "parallel_tool_calls": false)"), Script{{piece(kCall)}}, false);
  ASSERT_EQ(r.status, 200) << r.error;
  expect_golden("reply_tool_call_only.json", r.res.body);
  ordered_json b = r.body();
  EXPECT_EQ(b["status"], "completed");
  EXPECT_EQ(b["parallel_tool_calls"], false);
  ASSERT_EQ(b["output"].size(), 1u);
  EXPECT_EQ(b["output"][0]["type"], "function_call");
}

// Each case fixes the reply status, the incomplete reason, the types of output items and, when the
// first item is a message, its text.
TEST_F(ResponsesHandlerTest, ReplyStatusAndMessageItem) {
  struct Case {
    const char* name;
    std::string body;
    Script script;
    const char* status;
    const char* reason;              // "" when complete
    std::vector<std::string> items;  // output item types
    const char* message_text;
  };
  // An empty generation still has an empty message, but an empty length finish has no items; with
  // thinking on by default, text up to "</think>" is dropped and the blank lines after it too;
  // text before a call loses its trailing space; an unfinished call gives invalid_tool_call and no
  // items.
  const std::vector<Case> cases = {
      {"empty generation", R"({"input": "x"})", Script{{}}, "completed", "", {"message"}, ""},
      {"reasoning dropped",
       R"({"input": "x"})",
       Script{{piece("secret plan</think>\n\nAnswer")}},
       "completed",
       "",
       {"message"},
       "Answer"},
      {"length finish",
       R"({"input": "x", "enable_thinking": false, "max_output_tokens": 5})",
       Script{{piece("Hel")}, "length"},
       "incomplete",
       "max_output_tokens",
       {"message"},
       "Hel"},
      {"empty length finish", R"({"input": "x"})", Script{{}, "length"}, "incomplete", "max_output_tokens", {}, ""},
      {"text then call",
       with_tools(R"("input": "x")"),
       Script{{piece("Let me see. "), piece(kCall)}},
       "completed",
       "",
       {"message", "function_call"},
       "Let me see."},
      {"malformed call",
       with_tools(R"("input": "x")"),
       Script{{piece("<tool_call>\n<function=get_weather>\n<parameter=city>\nPar")}},
       "incomplete",
       "invalid_tool_call",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = call(c.body, c.script, false);
    ASSERT_EQ(r.status, 200) << r.error;
    ordered_json b = r.body();
    EXPECT_EQ(b["status"], c.status);
    // An empty reason string means the response finished and has no incomplete_details member.
    if (*c.reason) {
      EXPECT_EQ(b["incomplete_details"], ordered_json::parse(std::string("{\"reason\": \"") + c.reason + "\"}"));
    } else {
      EXPECT_FALSE(b.contains("incomplete_details"));
    }
    std::vector<std::string> items;
    for (const auto& item : b["output"]) items.push_back(item["type"].get<std::string>());
    EXPECT_EQ(items, c.items);
    // Only a leading message item is checked, which also skips cases with no items.
    if (!items.empty() && items[0] == "message") {
      EXPECT_EQ(b["output"][0]["status"], c.status);  // the message takes the response's status
      EXPECT_EQ(b["output"][0]["content"][0]["text"], c.message_text);
    }
  }
}

// With prompt_tokens 0 the usage falls back to the prompt's token count, e.g. a 20-token prompt
// with 3 generated gives 20, 3 and 23; with no budget in the request, max_output_tokens is null.
TEST_F(ResponsesHandlerTest, UsageFallsBackToThePromptLength) {
  Script s{{piece("ok")}};
  s.prompt_tokens = 0;
  s.completion_tokens = 3;
  Result r = call(R"({"input": "x"})", s, false);
  ASSERT_EQ(r.status, 200) << r.error;
  const int64_t n = static_cast<int64_t>(r.spec.prompt.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(r.body()["usage"],
            ordered_json::parse("{\"input_tokens\": " + std::to_string(n) +
                                ", \"output_tokens\": 3, \"total_tokens\": " + std::to_string(n + 3) + "}"));
  EXPECT_TRUE(r.body()["max_output_tokens"].is_null());
}

// ---- Event stream ----

TEST_F(ResponsesHandlerTest, StreamPlainTextGolden) {
  // Keep-alives come before "response.created" and between events without numbers.
  Result r = call(R"({"input": "Hi", "stream": true, "enable_thinking": false})",
                  Script{{tick(), tick(), piece("Hel"), tick(), piece("lo")}});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.res.streaming);
  expect_golden("stream_plain_text_with_keepalives.txt", r.stream.bytes);
  // Two ticks before the first piece give two keep-alives before the first data line.
  EXPECT_TRUE(r.stream.bytes.starts_with(": keep-alive\n\n: keep-alive\n\ndata: "));
  EXPECT_EQ(r.stream.bytes.find("[DONE]"), std::string::npos);
  auto ev = r.events();
  // Sequence numbers run 0, 1, 2 without gaps, so keep-alives never consumed one.
  for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i]["sequence_number"], i);
}

TEST_F(ResponsesHandlerTest, StreamTextCallTextGolden) {
  Result r = call(with_tools(R"("input": "x", "stream": true)"),
                  Script{{piece("Checking. "), piece(kCall.substr(0, 40)), piece(kCall.substr(40)), piece("\nDone.")}});
  ASSERT_EQ(r.status, 200) << r.error;
  expect_golden("stream_text_call_text.txt", r.stream.bytes);
  const ordered_json final_response = r.events().back()["response"];
  ASSERT_EQ(final_response["output"].size(), 3u);
  // Every event with an output_index names the final item at that index, either by a full item or
  // by item_id.
  for (const auto& e : r.events())
    if (e.contains("output_index")) {
      const ordered_json& item = final_response["output"][e["output_index"].get<size_t>()];
      EXPECT_EQ(item["id"], e.contains("item") ? e["item"]["id"] : e["item_id"]);
    }
}

// A length finish inside the call ends the stream with the call item marked incomplete and a
// response.incomplete naming max_output_tokens.
TEST_F(ResponsesHandlerTest, StreamCallCutByBudgetGolden) {
  Result r = call(with_tools(R"("input": "x", "stream": true, "max_output_tokens": 9)"),
                  Script{{piece("<tool_call>\n<function=get_weather>\n<parameter=city>\nPa")}, "length"});
  ASSERT_EQ(r.status, 200) << r.error;
  expect_golden("stream_call_cut_by_budget.txt", r.stream.bytes);
  auto ev = r.events();
  // At least two events are needed before the second to last one is read.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2]["item"]["status"], "incomplete");
  EXPECT_EQ(ev.back()["type"], "response.incomplete");
  EXPECT_EQ(ev.back()["response"]["incomplete_details"]["reason"], "max_output_tokens");
}

TEST_F(ResponsesHandlerTest, StreamEmptyGenerationGolden) {
  Result r = call(R"({"input": "x", "stream": true})", Script{{}});
  ASSERT_EQ(r.status, 200) << r.error;
  expect_golden("stream_empty_generation.txt", r.stream.bytes);
  // An empty generation still sends the whole message scaffold, including output_text.done, but no
  // delta event.
  EXPECT_EQ(types_of(r),
            (std::vector<std::string>{"response.created", "response.output_item.added", "response.content_part.added",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
}

// With the XML form the prompt already opens the call, so created and output_item.added go out
// before the runner is called and the script continues from the parameters.
TEST_F(ResponsesHandlerTest, StreamForcedNamedCallStartsBeforeTheSlotWait) {
  Result r =
      call(with_tools(R"("input": "x", "stream": true, "tool_choice": {"type": "function", "name": "get_weather"})"),
           Script{{tick(), piece("<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>")}});
  ASSERT_EQ(r.status, 200) << r.error;
  expect_golden("stream_forced_named_call_xml.txt", r.stream.bytes);
  EXPECT_EQ(r.events_before_run, 2u);
  auto types = types_of(r);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "response.created");
  EXPECT_EQ(types[1], "response.output_item.added");
  EXPECT_EQ(types.back(), "response.completed");
  // "json" opens nothing before the generation.
  Result json_form =
      call(with_tools(R"("input": "x", "stream": true, "tool_call_format": "json",
                                        "tool_choice": {"type": "function", "name": "get_weather"})"),
           Script{{piece("{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call>")}});
  ASSERT_EQ(json_form.status, 200) << json_form.error;
  // In the "json" form the model writes the whole call itself, so no event comes before the run.
  EXPECT_EQ(json_form.events_before_run, 0u);
  EXPECT_EQ(types_of(json_form).back(), "response.completed");
}

// A malformed call or a length finish ends with response.incomplete; when the client leaves,
// either during generation or while still queued, no completed or incomplete event is sent.
TEST_F(ResponsesHandlerTest, StreamEndings) {
  struct Case {
    const char* name;
    std::string body;
    Script script;
    const char* last;    // type of the last event, "" for none
    const char* reason;  // incomplete_details.reason, "" for none
  };
  const std::vector<Case> cases = {
      {"malformed call", with_tools(R"("input": "x", "stream": true)"),
       Script{{piece("<tool_call>\n<function=get_weather>\n<parameter=city>\nPar")}}, "response.incomplete",
       "invalid_tool_call"},
      {"length finish in text", R"({"input": "x", "stream": true, "enable_thinking": false})",
       Script{{piece("Hel")}, "length"}, "response.incomplete", "max_output_tokens"},
      {"client leaves", R"({"input": "x", "stream": true, "enable_thinking": false})",
       Script{{piece("a"), close(), piece("b")}}, "", ""},
      {"client leaves while queued", R"({"input": "x", "stream": true})", Script{{close(), tick()}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = call(c.body, c.script);
    ASSERT_EQ(r.status, 200) << r.error;
    auto types = types_of(r);
    // An empty `last` means the case only checks that no terminal event appeared.
    if (*c.last) {
      ASSERT_FALSE(types.empty());
      EXPECT_EQ(types.back(), c.last);
      ordered_json last = r.events().back();
      EXPECT_EQ(last["response"]["incomplete_details"]["reason"], c.reason);
      // The streamed message is "completed" even inside an incomplete response.
      for (const auto& item : last["response"]["output"])
        if (item["type"] == "message") {
          EXPECT_EQ(item["status"], "completed");
        }
    } else {
      for (const std::string& t : types) {
        EXPECT_NE(t, "response.completed");
        EXPECT_NE(t, "response.incomplete");
      }
    }
  }
}

TEST_F(ResponsesHandlerTest, StreamCarriesNoReasoningText) {
  // Thinking is on by default, so "secret plan" is reasoning; neither half reaches the stream,
  // even split across pieces.
  Result r = call(R"({"input": "x", "stream": true})", Script{{piece("secret "), piece("plan</think>\n\nHi")}});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.stream.bytes.find("secret"), std::string::npos);
  EXPECT_EQ(r.stream.bytes.find("plan"), std::string::npos);
  std::string text;
  for (const auto& e : r.events())
    if (e["type"] == "response.output_text.delta") text += e["delta"].get<std::string>();
  EXPECT_EQ(text, "Hi");
}

TEST_F(ResponsesHandlerTest, EngineErrorAfterTheStreamStartedPropagates) {
  Script s{{piece("Hel")}};
  // The script raises this error after its piece, once events have already gone out.
  s.error = http::Error(502, "engine connection lost", "server_error", "server_error");
  Result r = call(R"({"input": "x", "stream": true})", s);
  // The error reaches the caller as an exception with its own status instead of ending the stream
  // with a terminal event.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error, "engine connection lost");
  for (const std::string& t : types_of(r)) EXPECT_NE(t, "response.completed");
}

// A full run counts the sends; then each run k makes send k and all later ones fail, and the
// handler must stop there with valid numbering, no completed event and bytes that begin the full
// run's stream.
TEST_F(ResponsesHandlerTest, NothingFollowsAFailedSend) {
  const std::string body =
      with_tools(R"("input": "x", "stream": true, "tool_choice": {"type": "function", "name": "get_weather"})");
  const Script script{
      {tick(), piece("<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>"), tick(), piece("after")}};
  Result full = call(body, script);
  ASSERT_EQ(full.status, 200) << full.error;
  const size_t total = full.stream.sends();
  // More than eight sends makes the loop reach failures both in the two prefix events and during
  // generation.
  ASSERT_GT(total, 8u);
  for (size_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    // Each run restarts object ids from the same seed, which the byte-prefix comparison below
    // relies on.
    reseed_object_ids_for_test(42);
    Result r = call(body, script, true, k);
    EXPECT_EQ(r.status, 200) << r.error;
    // The failing send is the last one attempted: exactly k sends.
    EXPECT_EQ(r.stream.sends(), k);
    // The first two sends are the events sent before the runner; if either fails, generation never
    // starts.
    EXPECT_EQ(r.ran, k > 2);  // a failed prefix event skips the generation
    auto ev = r.events();
    for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i]["sequence_number"], i);
    if (!types_of(r).empty()) {
      EXPECT_NE(types_of(r).back(), "response.completed");
    }
    // What was sent is a prefix of the full stream.
    EXPECT_TRUE(full.stream.bytes.starts_with(r.stream.bytes));
  }
}

}  // namespace
