// Assistant turns, tool responses and the order in which errors are found.
#include <string>

#include <gtest/gtest.h>

#include "chat_template_support.h"

namespace {

using chat_template_test::Json;
using chat_template_test::list;
using chat_template_test::render;

// The suffix a tool response gets when it is the only failure in its run. CounterAcrossMessages
// expects it after a reset, as in bad, good, bad.
const std::string kWarn1 =
    "\n\nSYSTEM WARNING: The previous tool call returned an error. Diagnose the failure and retry with completely "
    "corrected arguments.";

// Content is passed through as given, whether text, a list or an object, so tests can feed
// malformed content that render must reject.
Json user(Json content) { return {{"role", "user"}, {"content", std::move(content)}}; }
Json tool(Json content) { return {{"role", "tool"}, {"content", std::move(content)}}; }
// Starts from role "assistant" and copies every member of fields over it, so tests can set
// content, reasoning members or tool_calls in any combination; a "role" key in fields would
// replace the role.
Json assistant(Json fields) {
  Json m = {{"role", "assistant"}};
  for (auto it = fields.begin(); it != fields.end(); ++it) m[it.key()] = it.value();
  return m;
}

// Counts non-overlapping matches because each search resumes after the end of the previous match.
// For example, "aaaa" with needle "aa" gives 2, not 3.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Renders "q" then one assistant message and returns the assistant turn.
std::string assistant_turn(Json fields, Json options = Json::object()) {
  // Without a generation prompt the rendered text ends with the assistant turn itself, so the
  // substring returned below is exactly that turn and nothing after it.
  options["add_generation_prompt"] = false;
  const auto r = render(list({user("q"), assistant(std::move(fields))}), std::move(options));
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(r.ok) << r.error;
  // The rendered form of the leading user message "q". Cutting it off leaves only the assistant
  // turn, or "" when the template writes no turn for that message.
  const std::string head = "<|im_start|>user\nq<|im_end|>\n";
  EXPECT_TRUE(r.prompt.starts_with(head));
  return r.prompt.substr(head.size());
}

// Each row fixes one rule for where the reasoning text comes from and how it is written. Per the
// expected turns, reasoning_content is used before thinking, and thinking before reasoning. A null
// reasoning_content falls back to a think block in the content. The result is always written as
// "<think>\n", the stripped reasoning, "\n</think>\n\n", then the content. Empty reasoning writes
// no block at all.
TEST(ChatTemplateAssistant, ReasoningSourceAndContent) {
  const struct {
    const char* name;
    Json fields;
    std::string turn;
  } cases[] = {
      {"null reasoning_content hides reasoning; R comes from C",
       {{"content", "<think>R</think>C"}, {"reasoning_content", nullptr}, {"reasoning", "hidden"}},
       "<think>\nR\n</think>\n\nC"},
      {"thinking member before reasoning",
       {{"content", "C"}, {"reasoning", "X"}, {"thinking", "T"}},
       "<think>\nT\n</think>\n\nC"},
      {"non-string reasoning as Python text",
       {{"content", "C"}, {"reasoning", {{"a", 1}}}},
       "<think>\n{'a': 1}\n</think>\n\nC"},
      {"reasoning stripped", {{"content", "C"}, {"reasoning_content", " \n r \t"}}, "<think>\nr\n</think>\n\nC"},
      {"earliest closing tag wins", {{"content", "x</think >y</think>z"}}, "<think>\nx\n</think>\n\ny</think>z"},
      {"opening tag of the row dropped", {{"content", "<think>a</ think>b"}}, "<think>\na\n</think>\n\nb"},
      {"thinking tags", {{"content", "<thinking>a</thinking>b"}}, "<think>\na\n</think>\n\nb"},
      {"closing tag without reasoning", {{"content", "</think>b"}}, "b"},
      {"with a source the leading block is dropped",
       {{"content", "<think>old</think>\nnew"}, {"reasoning_content", "r"}},
       "<think>\nr\n</think>\n\nnew"},
      {"with a source a leading closing tag is dropped",
       {{"content", "</thinking>\n\nx"}, {"reasoning_content", "r"}},
       "<think>\nr\n</think>\n\nx"},
      {"with a source a block not at the start stays",
       {{"content", "a<think>b</think>c"}, {"reasoning_content", "r"}},
       "<think>\nr\n</think>\n\na<think>b</think>c"},
      {"with a source an unclosed block stays",
       {{"content", "<thinking>open"}, {"reasoning_content", "r"}},
       "<think>\nr\n</think>\n\n<thinking>open"},
      {"only line feeds leave the front of C",
       {{"content", "<think>a</think>\n\n\t b"}},
       "<think>\na\n</think>\n\n\t b"},
      {"empty reasoning writes no block", {{"content", "C"}, {"reasoning_content", "  "}}, "C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each expected string is the row's turn wrapped in the assistant start marker and the end
    // marker plus line feed.
    EXPECT_EQ(assistant_turn(c.fields), "<|im_start|>assistant\n" + c.turn + "<|im_end|>\n");
  }
}

TEST(ChatTemplateAssistant, RetentionFollowsTheLastQuery) {
  const Json a = assistant({{"content", "A"}, {"reasoning_content", "r"}});
  // The block each assistant turn writes when its reasoning is kept. Each message list has two
  // such turns, one after "q" and one after "q2", so a count of 2 means both kept it. A count of 1
  // means only the turn after the last real query kept it.
  const std::string kept = "<think>\nr\n</think>";
  const struct {
    const char* name;
    Json messages;
    Json options;
    std::size_t kept;
  } cases[] = {
      {"no preserve option keeps all", list({user("q"), a, user("q2"), a}), Json::object(), 2},
      {"preserve false keeps only after the last query",
       list({user("q"), a, user("q2"), a}),
       {{"preserve_thinking", false}},
       1},
      {"preserve true keeps all", list({user("q"), a, user("q2"), a}), {{"preserve_thinking", true}}, 2},
      {"non-boolean preserve counts as false", list({user("q"), a, user("q2"), a}), {{"preserve_thinking", "yes"}}, 1},
      {"preserve_reasoning wins over preserve_thinking",
       list({user("q"), a, user("q2"), a}),
       {{"preserve_reasoning", false}, {"preserve_thinking", true}},
       1},
      {"preserve_reasoning true",
       list({user("q"), a, user("q2"), a}),
       {{"preserve_reasoning", true}, {"preserve_thinking", false}},
       2},
      {"wrapped tool responses are not queries",
       list({user("q"), a, user(" <tool_response>\nx\n</tool_response> "), a}),
       {{"preserve_thinking", false}},
       2},
      {"half-wrapped text is a query",
       list({user("q"), a, user("<tool_response>\nx"), a}),
       {{"preserve_thinking", false}},
       1},
  };
  // Rows where a user message is wholly wrapped in tool_response tags, even with spaces around
  // them, do not count as a query. There the last query is "q", both turns follow it, and the
  // count is 2. Half-wrapped text still counts as a query.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = render(c.messages, c.options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(count(r.prompt, kept), c.kept);
  }
}

TEST(ChatTemplateAssistant, WithoutARealQueryTheFallbackSwitchesAt52Messages) {
  // Messages alternate assistant at even indices and tool at odd ones, with no user message at
  // all. 51 messages give indices 0 to 50, which is 26 assistant turns; 52 messages add one more
  // tool message and no further assistant turn.
  for (const std::size_t n : {std::size_t{51}, std::size_t{52}}) {
    Json messages = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 2 == 0) messages.push_back(assistant({{"content", "a"}, {"reasoning_content", "r"}}));
      else messages.push_back(tool("t"));
    }
    const auto r = render(messages, {{"preserve_thinking", false}});
    ASSERT_TRUE(r.ok) << r.error;
    // 26 assistant turns at even indices; with 51 messages all but index 0 keep theirs.
    EXPECT_EQ(count(r.prompt, "<think>\nr\n</think>"), n == 51 ? 25u : 0u) << n;
    // The counterpart of the count above: every assistant turn without its block is written bare.
    // For 51 messages that is 26 minus 25, giving 1; for 52 messages it is all 26.
    EXPECT_EQ(count(r.prompt, "<|im_start|>assistant\na<|im_end|>"), n == 51 ? 1u : 26u) << n;
  }
}

TEST(ChatTemplateAssistant, ToolCallForms) {
  // One call whose arguments are an object with a number and a text containing a line feed. XML
  // writes that line feed raw inside a parameter block, while JSON escapes it as \n.
  const Json get = {{"function", {{"name", "get"}, {"arguments", {{"a", 1}, {"b", "x\ny"}}}}}};
  // Held as Json so that a row's format can also be a differently cased or unknown text.
  const Json xml = "xml", json = "json";
  const struct {
    const char* name;
    Json fields;
    Json format;
    std::string turn;
  } cases[] = {
      {"XML after content, second call",
       {{"content", "C"}, {"tool_calls", list({get, get})}},
       xml,
       "C\n\n<tool_call>\n<function=get>\n<parameter=a>\n1\n</parameter>\n<parameter=b>\nx\ny\n</parameter>\n"
       "</function>\n</tool_call>\n<tool_call>\n<function=get>\n<parameter=a>\n1\n</parameter>\n<parameter=b>\nx\ny\n"
       "</parameter>\n</function>\n</tool_call>"},
      {"JSON second call",
       {{"content", ""}, {"tool_calls", list({get, get})}},
       json,
       "<tool_call>\n{\"name\": \"get\", \"arguments\": {\"a\": 1, \"b\": \"x\\ny\"}}\n</tool_call>\n"
       "<tool_call>\n{\"name\": \"get\", \"arguments\": {\"a\": 1, \"b\": \"x\\ny\"}}\n</tool_call>"},
      {"flat call",
       {{"tool_calls", list({{{"name", "f"}, {"arguments", {{"k", {{"n", list({1, "s"})}}}}}}})}},
       xml,
       "<tool_call>\n<function=f>\n<parameter=k>\n{\"n\": [1, \"s\"]}\n</parameter>\n</function>\n</tool_call>"},
      {"string arguments verbatim",
       {{"tool_calls", list({{{"function", {{"name", "f"}, {"arguments", "RAW"}}}}})}},
       xml,
       "<tool_call>\n<function=f>\nRAW</function>\n</tool_call>"},
      {"array arguments",
       {{"tool_calls", list({{{"function", {{"name", "f"}, {"arguments", list({1, 2})}}}}})}},
       xml,
       "<tool_call>\n<function=f>\n[1, 2]</function>\n</tool_call>"},
      {"null arguments in XML",
       {{"tool_calls", list({{{"function", {{"name", "f"}, {"arguments", nullptr}}}}})}},
       xml,
       "<tool_call>\n<function=f>\nnull</function>\n</tool_call>"},
      {"null arguments in JSON",
       {{"tool_calls", list({{{"function", {{"name", "f"}, {"arguments", nullptr}}}}})}},
       json,
       "<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>"},
      {"empty string arguments in JSON",
       {{"tool_calls", list({{{"function", {{"name", "f"}, {"arguments", ""}}}}})}},
       json,
       "<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>"},
      {"string arguments in JSON",
       {{"tool_calls", list({{{"function", {{"name", "f"}, {"arguments", "{\"x\":1}"}}}}})}},
       json,
       "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"x\":1}}\n</tool_call>"},
      {"non-object function part",
       {{"tool_calls", list({{{"function", "f"}, {"name", "ignored"}}})}},
       xml,
       "<tool_call>\n<function=>\n</function>\n</tool_call>"},
      {"null name",
       {{"tool_calls", list({{{"function", {{"name", nullptr}}}}})}},
       json,
       "<tool_call>\n{\"name\": \"\", \"arguments\": {}}\n</tool_call>"},
      {"format compared lower-cased",
       {{"tool_calls", list({get})}},
       "Json",
       "<tool_call>\n{\"name\": \"get\", \"arguments\": {\"a\": 1, \"b\": \"x\\ny\"}}\n</tool_call>"},
      {"other format texts are XML",
       {{"tool_calls", list({{{"name", "f"}}})}},
       "yaml",
       "<tool_call>\n<function=f>\n</function>\n</tool_call>"},
  };
  // Each row chooses its own tool_call_format. The expected turns show that calls nested under
  // "function" and flat calls with "name" at the top both render. Text or array arguments are
  // written as one block with no line feed before </function>. In JSON form, null or empty-text
  // arguments become {}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assistant_turn(c.fields, {{"tool_call_format", c.format}}),
              "<|im_start|>assistant\n" + c.turn + "<|im_end|>\n");
  }
}

TEST(ChatTemplateAssistant, ToolCallsThatCountAsNone) {
  // Each of these tool_calls values renders only the content, unlike a non-empty text such as "x",
  // which is an error in the Errors test.
  for (const Json& calls : {Json(true), Json({{"a", 1}}), Json(5), Json(""), Json::array()}) {
    EXPECT_EQ(assistant_turn({{"content", "C"}, {"tool_calls", calls}}), "<|im_start|>assistant\nC<|im_end|>\n")
        << calls.dump();
  }
  // With nothing to write the turn is omitted.
  EXPECT_EQ(assistant_turn({{"content", "\n"}, {"tool_calls", true}}), "");
}

// With limit 3, each parameter value is cut on its own. "abcdef" becomes "abc" plus a marker
// giving the original length 6. The number 123456 is cut by its text, also 6 characters. "ab" is
// within the limit and stays whole.
TEST(ChatTemplateAssistant, ArgumentCutAppliesToEachXmlValue) {
  const Json calls =
      list({{{"function", {{"name", "f"}, {"arguments", {{"s", "abcdef"}, {"n", 123456}, {"t", "ab"}}}}}}});
  EXPECT_EQ(assistant_turn({{"tool_calls", calls}}, {{"max_tool_arg_chars", 3u}}),
            "<|im_start|>assistant\n<tool_call>\n<function=f>\n"
            "<parameter=s>\nabc\n[TRUNCATED - original length 6 chars]\n</parameter>\n"
            "<parameter=n>\n123\n[TRUNCATED - original length 6 chars]\n</parameter>\n"
            "<parameter=t>\nab\n</parameter>\n</function>\n</tool_call><|im_end|>\n");
  const Json raw = list({{{"function", {{"name", "f"}, {"arguments", "abcdef"}}}}});
  // Text arguments are cut as one value: "abcdef" with limit 2 keeps "ab", and the marker follows
  // directly with no line feed before </function>.
  EXPECT_EQ(assistant_turn({{"tool_calls", raw}}, {{"max_tool_arg_chars", 2}}),
            "<|im_start|>assistant\n<tool_call>\n<function=f>\nab\n[TRUNCATED - original length 6 chars]"
            "</function>\n</tool_call><|im_end|>\n");
  // Only positive integers are limits.
  for (const Json& limit : {Json(0), Json(-3), Json(2.0), Json("2"), Json(nullptr)}) {
    // Zero, a negative number, the float 2.0, the text "2" and null all leave "abcdef" whole.
    EXPECT_EQ(assistant_turn({{"tool_calls", raw}}, {{"max_tool_arg_chars", limit}}),
              "<|im_start|>assistant\n<tool_call>\n<function=f>\nabcdef</function>\n</tool_call><|im_end|>\n")
        << limit.dump();
  }
}

// Each row must fail with exactly this message and an empty prompt. Both signed and unsigned 7 are
// reported as "int", and each other name type reports its own type word.
TEST(ChatTemplateAssistant, Errors) {
  const struct {
    Json fields;
    std::string error;
  } cases[] = {
      {{{"tool_calls", "x"}}, "'str object' has no attribute 'name'"},
      {{{"tool_calls", list({{{"function", {{"name", 7}}}}})}}, "can only concatenate str (not \"int\") to str"},
      {{{"tool_calls", list({{{"function", {{"name", 7u}}}}})}}, "can only concatenate str (not \"int\") to str"},
      {{{"tool_calls", list({{{"function", {{"name", 1.5}}}}})}}, "can only concatenate str (not \"float\") to str"},
      {{{"tool_calls", list({{{"function", {{"name", true}}}}})}}, "can only concatenate str (not \"bool\") to str"},
      {{{"tool_calls", list({{{"name", list({"f"})}}})}}, "can only concatenate str (not \"list\") to str"},
      {{{"tool_calls", list({{{"name", {{"a", 1}}}}})}}, "can only concatenate str (not \"dict\") to str"},
  };
  for (const auto& c : cases) {
    // Rendered with default options, so each failure comes from the tool_calls value alone.
    const auto r = render(list({user("q"), assistant(c.fields)}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << c.fields.dump();
    EXPECT_EQ(r.prompt, "");
  }
}

bool fails(const std::string& text) {
  // One tool message on its own; the result tells whether the template flagged it as a failed
  // call.
  const auto r = render(list({tool(text)}));
  EXPECT_TRUE(r.ok) << r.error;
  return r.prompt.find("SYSTEM WARNING") != std::string::npos;
}

TEST(ChatTemplateToolResponse, FailureHeuristics) {
  // The pads place a marker at a known byte offset. pad114 followed by "fatal:" ends at byte 120,
  // inside the 120-byte head. One more letter before it makes the marker end at byte 121, past the
  // head, and it is no longer a failure.
  const std::string pad114(114, 'a');
  // pad200 pushes the trailing text well past the 120-byte head. The rows using it record which
  // trailing texts still leave the response a failure and which do not.
  const std::string pad200(200, 'a');
  const struct {
    std::string text;
    bool failed;
  } cases[] = {
      // not failures
      {"ok", false},
      {"{\"error\": null, \"result\": 5}", false},
      {"{\"error\":false}", false},
      {"{\"error\": \"\", \"x\": 1}", false},
      {"$ make\nerror: x", false},
      {"error: x (took 3s)", false},
      {"exit code: 0", false},
      {"process exited with code 0", false},
      {"def main():\n    raise Exception('fatal: x')", false},
      {"fatal: x " + pad200 + " console.error(e)", false},
      {"fatal: x " + pad200 + " THROW NEW Error()", false},
      {std::string(700, 'x') + "error:", false},
      // failures
      {"{\"error\": \"boom\"}", true},
      {"{\"status\": \"error\"}", true},
      {"{\"status\":\"error\"}", true},
      {"exit code: 1", true},
      {"Process exited with code 2", true},
      {"Exception: bad input", true},
      {"bash: foo: command not found", true},
      {"Traceback (most recent call last):\n  File x", true},
      {"SyntaxError: invalid syntax", true},
      {"FATAL: bad", true},
      {"Failed to open file", true},
      {"npm ERR! code E404", true},
      {"Error: file not found", true},
      {"fatal: x " + pad200 + " import os", true},
      {"fatal: x " + pad200 + " def f", true},
      // the 120-byte head
      {pad114 + "fatal:", true},
      {pad114 + "afatal:", false},
      {"error: x " + std::string(115, 'a') + "$ ", true},
      // weak errors only below 600 bytes
      {"error: " + std::string(592, 'x'), true},
      {"error: " + std::string(593, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.text), c.failed) << c.text;
}

// Only the end of each prompt is checked: the final "fatal: no" response and the warning appended
// to it. Messages with the function or system role leave the running count alone. A good response
// or code-like output starts the count again, so the last bad response gets kWarn1.
TEST(ChatTemplateToolResponse, CounterAcrossMessages) {
  const Json bad = tool("fatal: no"), good = tool("fine");
  const Json other = {{"role", "function"}, {"content", "f"}};
  const Json sys = {{"role", "system"}, {"content", "s"}};
  auto many = [](int n) {
    return "\n\nSYSTEM WARNING: " + std::to_string(n) +
           " consecutive tool errors detected. The previous approach is incorrect; use a fundamentally different "
           "approach or corrected arguments.";
  };
  const struct {
    const char* name;
    Json messages;
    std::string last_warning;
  } cases[] = {
      {"three in a row", list({bad, bad, bad}), many(3)},
      {"a good response resets", list({bad, good, bad}), kWarn1},
      {"other roles keep the count", list({bad, other, bad}), many(2)},
      {"a later system message keeps the count", list({bad, sys, bad}), many(2)},
      {"code-like output resets", list({bad, tool("import os\nfatal: x"), bad}), kWarn1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = render(c.messages, {{"add_generation_prompt", false}});
    ASSERT_TRUE(r.ok) << r.error;
    // The warning sits inside the tool_response wrapper, directly after the response text.
    EXPECT_TRUE(r.prompt.ends_with("fatal: no" + c.last_warning + "\n</tool_response><|im_end|>\n")) << r.prompt;
  }
}

// The limit is 5 unless a row sets its own. In JSON form, a response that is a JSON value after
// tags are removed stays whole: the 12-byte object, or " [1, 2, 3]" once the leading tag is gone.
// "x[1, 2, 3]" is not such a value, so it is cut to its first 5 bytes with the 10-byte length in
// the marker. The cut counts bytes: with limit 3, "ab" plus the first byte of a two-byte sequence
// is kept, out of 7 bytes in all.
TEST(ChatTemplateToolResponse, ResponseCut) {
  const struct {
    const char* name;
    std::string content;
    Json options;
    std::string body;
  } cases[] = {
      {"JSON form keeps an object", "{\"a\": 12345}", {{"tool_call_format", "json"}}, "{\"a\": 12345}"},
      {"JSON form looks past removed tags", "<|think_off|> [1, 2, 3]", {{"tool_call_format", "json"}}, " [1, 2, 3]"},
      {"JSON form cuts other text",
       "x[1, 2, 3]",
       {{"tool_call_format", "json"}},
       "x[1, \n[TRUNCATED - original length 10 chars]"},
      {"limit equal to the length", "abcde", Json::object(), "abcde"},
      {"cut inside a UTF-8 sequence",
       "ab\xC3\xA9xyz",
       {{"max_tool_response_chars", 3}},
       "ab\xC3\n[TRUNCATED - original length 7 chars]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json options = c.options;
    // Applied only when a row has no limit of its own, so the UTF-8 row keeps its limit of 3.
    if (!options.contains("max_tool_response_chars")) options["max_tool_response_chars"] = 5;
    options["add_generation_prompt"] = false;
    const auto r = render(list({tool(c.content)}), options);
    ASSERT_TRUE(r.ok) << r.error;
    // A lone tool message renders as a user turn with its body inside tool_response tags.
    EXPECT_EQ(r.prompt, "<|im_start|>user\n<tool_response>\n" + c.body + "\n</tool_response><|im_end|>\n");
  }
}

// Each list holds more than one bad message, and the expected error shows which check is reached
// first. The leading system or developer run is checked first, then user messages from last to
// first, then the last-query search, then the turns in message order. An assistant's own content
// is checked before its calls.
TEST(ChatTemplateErrors, FoundInOrder) {
  const Json bad_type = {{"a", 1}};             // "Unexpected content type."
  const Json bad_item = list({1});              // "Unexpected item type in content."
  const Json image = list({{{"image", "i"}}});  // refused only in the leading run
  // An assistant whose tool_calls is a non-empty text fails when its turn is written, with the
  // "'str object'" error.
  const Json str_calls = assistant({{"tool_calls", "s"}});
  const struct {
    const char* name;
    Json messages;
    std::string error;
  } cases[] = {
      {"leading run before later users", list({{{"role", "system"}, {"content", image}}, user(bad_item), str_calls}),
       "System message cannot contain images."},
      {"leading run before the effort text is used",
       list({{{"role", "developer"}, {"content", bad_type}}, user(bad_item)}), "Unexpected content type."},
      {"users last first before the turns", list({user(bad_type), user(bad_item)}), "Unexpected item type in content."},
      {"last-query search stops at the first real query", list({user(bad_type), user("ok")}),
       "Unexpected content type."},
      {"last-query search skips other roles", list({str_calls, tool(bad_item), user("ok")}),
       "'str object' has no attribute 'name'"},
      {"turns in message order", list({user("q"), tool(bad_item), str_calls}), "Unexpected item type in content."},
      {"an assistant's own content before its calls",
       list({user("q"), assistant({{"content", bad_type}, {"tool_calls", "s"}})}), "Unexpected content type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = render(c.messages);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ChatTemplateErrors, VisionItemsAreNumberedInTurnOrderAcrossRoles) {
  const Json img = {{"image_url", {{"url", "x"}}}};
  // One image in each of six messages, across user, assistant, tool, system and an unknown role.
  // The assistant's content also carries the text "a".
  const Json messages = list({user(list({img})),
                              assistant({{"content", list({img, "a"})}}),
                              tool(list({img})),
                              user(list({img})),
                              {{"role", "system"}, {"content", list({img})}},
                              {{"role", "other"}, {"content", list({img})}}});
  const auto r = render(messages, {{"add_vision_id", true}, {"add_generation_prompt", false}});
  ASSERT_TRUE(r.ok) << r.error;
  std::size_t at = 0;
  // Each search starts where the previous label was found, so labels 1 to 6 must appear in rising
  // order.
  for (int n = 1; n <= 6; ++n) {
    const std::size_t p = r.prompt.find("Picture " + std::to_string(n) + ": <|vision_start|>", at);
    ASSERT_NE(p, std::string::npos) << n << "\n" << r.prompt;
    at = p;
  }
  // Labels start at 1, and no image is counted twice.
  EXPECT_EQ(r.prompt.find("Picture 7"), std::string::npos);
  EXPECT_EQ(r.prompt.find("Picture 0"), std::string::npos);
}

}  // namespace
