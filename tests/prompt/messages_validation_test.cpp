/*
 * Exercises validate_messages, which takes a JSON list and an error text and checks every object
 * in the list. On success it clears the error and may rewrite the list: argument text becomes the
 * object it encodes, missing or null arguments become {}, and tool results after an assistant are
 * moved to follow the order of its calls. On failure it returns false with the first error in list
 * order and moves nothing. run_cases parses each case, validates it, and compares either the
 * compact dump or the error text. message_role yields a role only for objects whose role is text.
 */
#include <string>

#include <gtest/gtest.h>

#include "prompt/messages.h"

using json = nlohmann::ordered_json;

namespace {

struct MessagesCase {
  const char* name;
  std::string messages;  // JSON text
  // Read as the dump or as the error text, depending on ok.
  std::string expected;  // compact JSON of the list after success, or the error
  bool ok;
};

void run_cases(const std::vector<MessagesCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json list = json::parse(c.messages);
    const std::string before = list.dump();
    // Pre-filled so that a success must actively clear the error for the check below to pass.
    std::string err = "junk";
    bool ok = validate_messages(&list, &err);
    // Fatal, so a case with the wrong outcome is not then compared against the other kind of
    // expected value.
    ASSERT_EQ(ok, c.ok) << err;
    if (ok) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(list.dump(), c.expected);
    } else {
      EXPECT_EQ(err, c.expected);
    }
  }
}

// One assistant message with a single call to f whose arguments member is the given raw JSON. "3"
// gives a number, while "\"3\"" gives a text that must hold an object.
std::string assistant_call(const std::string& args) {
  return R"([{"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":)" +
         args + "}}]}]";
}

TEST(ValidateMessages, ChecksAndArgumentRewriting) {
  // A text of 600 nested empty arrays, and a text of an object whose member is nested that deep.
  // Both are rejected with the object-string error, as the rows below expect.
  const std::string deep_args = "\"" + std::string(600, '[') + std::string(600, ']') + "\"";
  const std::string deep_obj = "\"{\\\"a\\\":" + std::string(600, '[') + std::string(600, ']') + "}\"";
  run_cases({
      {"empty list", "[]", "[]", true},
      {"object in place of the list", R"({"role":"user"})", "messages must be an array", false},
      {"null in place of the list", "null", "messages must be an array", false},
      {"non-objects stay in place", R"(["hi",3,{"role":"user","content":"x"},null])",
       R"(["hi",3,{"role":"user","content":"x"},null])", true},
      {"null tool_call_id", R"([{"role":"tool","tool_call_id":null}])", "tool_call_id must be a string", false},
      {"missing tool_call_id", R"([{"role":"tool","content":"r"}])", R"([{"role":"tool","content":"r"}])", true},
      {"tool_call_id on another role", R"([{"role":"user","tool_call_id":5}])", R"([{"role":"user","tool_call_id":5}])",
       true},
      {"null tool_calls", R"([{"role":"assistant","tool_calls":null}])", R"([{"role":"assistant","tool_calls":null}])",
       true},
      {"tool_calls not an array", R"([{"role":"assistant","tool_calls":{}}])", "assistant tool_calls must be an array",
       false},
      {"call not an object", R"([{"role":"assistant","tool_calls":["f"]}])",
       "assistant tool_calls entries must be objects", false},
      {"function not an object", R"([{"role":"assistant","tool_calls":[{"function":"f"}]}])",
       "assistant tool call function must be an object", false},
      {"name missing", R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{}"}}]}])",
       "assistant tool calls require a string function name", false},
      {"flat call, name not a text", R"([{"role":"assistant","tool_calls":[{"name":1}]}])",
       "assistant tool calls require a string function name", false},
      {"empty name accepted, missing arguments appended",
       R"([{"role":"assistant","tool_calls":[{"function":{"name":"","x":1}}]}])",
       R"([{"role":"assistant","tool_calls":[{"function":{"name":"","x":1,"arguments":{}}}]}])", true},
      {"null arguments in place", R"([{"role":"assistant","tool_calls":[{"name":"f","arguments":null,"id":"c"}]}])",
       R"([{"role":"assistant","tool_calls":[{"name":"f","arguments":{},"id":"c"}]}])", true},
      {"text of an object, member order kept", assistant_call(R"("{\"z\":1,\"a\":[2,{\"y\":null}]}")"),
       R"([{"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":{"z":1,"a":[2,{"y":null}]}}}]}])",
       true},
      {"object left alone", assistant_call(R"({"b":1,"a":2})"),
       R"([{"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":{"b":1,"a":2}}}]}])",
       true},
      {"empty text", assistant_call(R"("")"), "assistant tool call arguments must be a JSON object string", false},
      {"array text", assistant_call(R"("[]")"), "assistant tool call arguments must be a JSON object string", false},
      {"number text", assistant_call(R"("3")"), "assistant tool call arguments must be a JSON object string", false},
      {"text with trailing junk", assistant_call(R"("{} x")"),
       "assistant tool call arguments must be a JSON object string", false},
      {"text with a comment", assistant_call(R"("{/*c*/}")"),
       "assistant tool call arguments must be a JSON object string", false},
      {"number", assistant_call("3"), "assistant tool call arguments must be an object or JSON object string", false},
      {"boolean", assistant_call("true"), "assistant tool call arguments must be an object or JSON object string",
       false},
      {"array", assistant_call("[]"), "assistant tool call arguments must be an object or JSON object string", false},
      {"arguments nested past the limit", assistant_call(deep_obj),
       "assistant tool call arguments must be a JSON object string", false},
      {"deep array text", assistant_call(deep_args), "assistant tool call arguments must be a JSON object string",
       false},
      {"first failure in list order",
       R"([{"role":"assistant","tool_calls":[{"name":"f","arguments":3}]},{"role":"tool","tool_call_id":1}])",
       "assistant tool call arguments must be an object or JSON object string", false},
      {"first failure in list order, tool first",
       R"([{"role":"tool","tool_call_id":1},{"role":"assistant","tool_calls":[{"name":"f","arguments":3}]}])",
       "tool_call_id must be a string", false},
      {"role not a text counts as empty", R"([{"role":["tool"],"tool_call_id":1}])",
       R"([{"role":["tool"],"tool_call_id":1}])", true},
  });
}

// A null id leaves out tool_call_id. The id and content are pasted in unescaped, so they must not
// contain quotes.
std::string tool(const char* id, const char* content) {
  return std::string(R"({"role":"tool",)") + (id ? std::string(R"("tool_call_id":")") + id + "\"," : "") +
         R"("content":")" + content + "\"}";
}

TEST(ValidateMessages, ToolResultsFollowTheOrderOfTheirCalls) {
  // Calls are made in the order B then A and have no arguments, so the expected form has
  // "arguments":{} appended to each call.
  const std::string two_calls = R"({"role":"assistant","tool_calls":[{"id":"B","name":"f"},{"id":"A","name":"f"}]})";
  const std::string two_calls_out =
      R"({"role":"assistant","tool_calls":[{"id":"B","name":"f","arguments":{}},{"id":"A","name":"f","arguments":{}}]})";
  const std::string user = R"({"role":"user","content":"u"})";
  // Results following an assistant are sorted into the order of its call ids. With calls X, Y, X
  // and results Y2, X1, X3, X4, each X call takes the next X result: X1, Y2, X3. X4 is then
  // unmatched and goes last. A user message ends the run, and only calls with text ids take part.
  run_cases({
      {"B, A answered A, B", "[" + two_calls + "," + tool("A", "a") + "," + tool("B", "b") + "]",
       "[" + two_calls_out + "," + tool("B", "b") + "," + tool("A", "a") + "]", true},
      {"duplicate ids take successive matches",
       R"([{"role":"assistant","tool_calls":[{"id":"X","name":"f"},{"id":"Y","name":"f"},{"id":"X","name":"f"}]},)" +
           tool("Y", "2") + "," + tool("X", "1") + "," + tool("X", "3") + "," + tool("X", "4") + "]",
       R"([{"role":"assistant","tool_calls":[{"id":"X","name":"f","arguments":{}},{"id":"Y","name":"f","arguments":{}},{"id":"X","name":"f","arguments":{}}]},)" +
           tool("X", "1") + "," + tool("Y", "2") + "," + tool("X", "3") + "," + tool("X", "4") + "]",
       true},
      {"unmatched results follow in their old order",
       "[" + two_calls + "," + tool(nullptr, "n") + "," + tool("Z", "z") + "," + tool("A", "a") + "," + tool("B", "b") +
           "]",
       "[" + two_calls_out + "," + tool("B", "b") + "," + tool("A", "a") + "," + tool(nullptr, "n") + "," +
           tool("Z", "z") + "]",
       true},
      {"a user message ends the run", "[" + two_calls + "," + tool("A", "a") + "," + user + "," + tool("B", "b") + "]",
       "[" + two_calls_out + "," + tool("A", "a") + "," + user + "," + tool("B", "b") + "]", true},
      {"calls without text ids move nothing",
       R"([{"role":"assistant","tool_calls":[{"id":2,"name":"f"},{"name":"f"}]},)" + tool("A", "a") + "," +
           tool("2", "b") + "]",
       R"([{"role":"assistant","tool_calls":[{"id":2,"name":"f","arguments":{}},{"name":"f","arguments":{}}]},)" +
           tool("A", "a") + "," + tool("2", "b") + "]",
       true},
      {"null tool_calls leaves the order alone",
       R"([{"role":"assistant","tool_calls":null},)" + tool("A", "a") + "," + tool("B", "b") + "]",
       R"([{"role":"assistant","tool_calls":null},)" + tool("A", "a") + "," + tool("B", "b") + "]", true},
      {"missing tool_calls leaves the order alone",
       R"([{"role":"assistant"},)" + tool("B", "b") + "," + tool("A", "a") + "]",
       R"([{"role":"assistant"},)" + tool("B", "b") + "," + tool("A", "a") + "]", true},
      {"two turns reorder separately",
       "[" + two_calls + "," + tool("A", "a") + "," + tool("B", "b") + "," + two_calls + "," + tool("A", "c") + "," +
           tool("B", "d") + "]",
       "[" + two_calls_out + "," + tool("B", "b") + "," + tool("A", "a") + "," + two_calls_out + "," + tool("B", "d") +
           "," + tool("A", "c") + "]",
       true},
  });

  // After a failure nothing is reordered.
  json list = json::parse("[" + two_calls + "," + tool("A", "a") + "," + tool("B", "b") +
                          R"(,{"role":"tool","tool_call_id":false}])");
  // The list is valid until its fourth message. Results A and B stay in their original order, so
  // nothing was moved before the failure.
  std::string err;
  ASSERT_FALSE(validate_messages(&list, &err));
  EXPECT_EQ(err, "tool_call_id must be a string");
  EXPECT_EQ(list[1]["tool_call_id"], "A");
  EXPECT_EQ(list[2]["tool_call_id"], "B");
}

// Non-text roles, non-objects and objects without a role all give an empty role.
TEST(MessageRole, OnlyTextRolesOfObjects) {
  EXPECT_EQ(message_role(json::parse(R"({"role":"tool"})")), "tool");
  EXPECT_EQ(message_role(json::parse(R"({"role":1})")), "");
  EXPECT_EQ(message_role(json::parse(R"(["role"])")), "");
  EXPECT_EQ(message_role(json::parse(R"({})")), "");
}

}  // namespace
