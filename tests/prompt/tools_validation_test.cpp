/*
 * Table-driven tests of the tool helpers: validate_tools turns the request's tools member into a
 * flat list of nested-form function entries, or refuses it with a single message.
 * parse_tool_choice reads tool_choice against such a normalised list, and find_tool looks a name
 * up in one. ToolChoice builds the forced-call prefix and the assistant prefill. Each loop parses
 * its case's JSON text, seeds the outputs with junk so that an output left untouched shows up, and
 * compares the results with the table.
 */
#include <string>

#include <gtest/gtest.h>

#include "prompt/tools.h"

using json = nlohmann::ordered_json;

namespace {

struct ToolsCase {
  const char* tools;     // request member as JSON text; "" for absent
  const char* expected;  // normalised list as compact JSON, or the error text
  // Decides whether expected is compared with the dumped output or with the error text.
  bool ok;
};

TEST(ValidateTools, NormalisesOrRefusesEachShape) {
  // The web_search case shows that entries of other types are dropped without error, while a flat
  // function entry is rebuilt as type then function with name, description, parameters and strict
  // in that order.
  const ToolsCase cases[] = {
      {"", "[]", true},
      {"null", "[]", true},
      {"[]", "[]", true},
      {"{}", "tools must be an array", false},
      {"\"x\"", "tools must be an array", false},
      // Flat entries: fixed member order, other members dropped.
      {R"([{"type":"function","name":"f","strict":true,"parameters":{"b":1,"a":2},"x":1,"description":"d"}])",
       R"([{"type":"function","function":{"name":"f","description":"d","parameters":{"b":1,"a":2},"strict":true}}])",
       true},
      // Nested entries keep the function object whole, in its order.
      {R"([{"type":"function","x":0,"function":{"z":1,"name":"g","a":[2]}}])",
       R"([{"type":"function","function":{"z":1,"name":"g","a":[2]}}])", true},
      {R"([{"type":"web_search"},{"type":"function","name":"f"}])", R"([{"type":"function","function":{"name":"f"}}])",
       true},
      {R"([{"type":5}])", "tool entries require a string type", false},
      {R"([{}])", "tool entries require a string type", false},
      {R"([3])", "tool entries must be objects", false},
      {R"([{"type":"function"}])", "function tools require a non-empty string name", false},
      {R"([{"type":"function","name":""}])", "function tools require a non-empty string name", false},
      {R"([{"type":"function","name":7}])", "function tools require a non-empty string name", false},
      {R"([{"type":"function","function":"f"}])", "function tools require a function object", false},
      {R"([{"type":"function","function":{"name":"f","description":null}}])",
       "function tool description must be a string", false},
      {R"([{"type":"function","name":"f","parameters":[]}])", "function tool parameters must be an object", false},
      {R"([{"type":"function","name":"f","strict":1}])", "function tool strict must be a boolean", false},
      // Namespaces flatten, names unchanged; `tools` beats `functions`, even null.
      {R"([{"type":"namespace","tools":[{"name":"a"},{"type":"function","function":{"name":"b"}}]}])",
       R"([{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b"}}])", true},
      {R"([{"type":"namespace","tools":null,"functions":[{"name":"a"}]}])", "namespace tools must be an array", false},
      {R"([{"type":"namespace","functions":[{"name":"a"}]}])", R"([{"type":"function","function":{"name":"a"}}])",
       true},
      {R"([{"type":"namespace"},{"type":"function","name":"f"}])", R"([{"type":"function","function":{"name":"f"}}])",
       true},
      {R"([{"type":"namespace","tools":[{}]}])", "tool entries require a string type", false},
      {R"([{"type":"namespace","tools":["a"]}])", "tool entries must be objects", false},
      {R"([{"type":"namespace","tools":[{"description":"d"}]}])", "tool entries require a string type", false},
      {R"([{"type":"namespace","tools":[{"name":5}]}])", "function tools require a non-empty string name", false},
      {R"([{"type":"namespace","tools":[{"type":"namespace","tools":[{"name":"deep"}]},{"name":"after"}]}])",
       R"([{"type":"function","function":{"name":"deep"}},{"type":"function","function":{"name":"after"}}])", true},
      // First failure wins, in list order and then item order.
      {R"([{"type":"namespace","tools":[{"name":"a","strict":"no"},{"type":5}]},7])",
       "function tool strict must be a boolean", false},
      {R"([{"type":"namespace","tools":[{"type":"namespace","tools":3}]},{"type":5}])",
       "namespace tools must be an array", false},
      // Duplicate names are allowed.
      {R"([{"type":"function","name":"f"},{"type":"function","name":"f","description":"2"}])",
       R"([{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":"f","description":"2"}}])",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools);
    json in;
    // An empty string marks an absent member, so validate_tools gets a null pointer. The "null"
    // case instead passes a pointer to a JSON null, and both must give [].
    if (*c.tools) in = json::parse(c.tools);
    // Junk seeds mean that a success must overwrite out and clear err, or the checks below fail.
    json out = "junk";
    std::string err = "junk";
    bool ok = validate_tools(*c.tools ? &in : nullptr, &out, &err);
    // ASSERT ends the whole test on a wrong verdict, since expected would otherwise be compared
    // with the wrong kind of result.
    ASSERT_EQ(ok, c.ok);
    if (ok) {
      // ordered_json keeps insertion order and dump() is compact, so this comparison also checks
      // member order.
      EXPECT_EQ(out.dump(), c.expected);
      EXPECT_EQ(err, "");
    } else {
      // Nothing is checked about what a refused call leaves in out.
      EXPECT_EQ(err, c.expected);
    }
  }
}

// Wraps one leaf in 50000 nested namespaces, with a flat entry after them. Passing shows the
// flattening handles that depth and keeps leaf-before-last order. For example, depth 1 gives
// [{"type":"namespace","tools":[{"name":"leaf"}]},{"type":"function","name":"last"}].
TEST(ValidateTools, DeeplyNestedNamespacesFlattenWithoutRecursion) {
  const int depth = 50000;
  std::string text = "[";
  // Each level opens an object and its tools array; the loop below closes both with "]}", so the
  // text stays balanced.
  for (int i = 0; i < depth; ++i) text += R"({"type":"namespace","tools":[)";
  text += R"({"name":"leaf"})";
  for (int i = 0; i < depth; ++i) text += "]}";
  text += R"(,{"type":"function","name":"last"}])";
  json in = json::parse(text);
  json out;
  std::string err;
  ASSERT_TRUE(validate_tools(&in, &out, &err)) << err;
  EXPECT_EQ(out.dump(),
            R"([{"type":"function","function":{"name":"leaf"}},{"type":"function","function":{"name":"last"}}])");

  // A failure at the bottom still wins over the entry after it.
  text.replace(text.find(R"({"name":"leaf"})"), 15, R"({"name":""})");
  in = json::parse(text);
  // The replace above swaps exactly the 15 characters of {"name":"leaf"} for an empty name,
  // leaving the nesting and the later valid entry intact. The leaf's error must still be reported.
  EXPECT_FALSE(validate_tools(&in, &out, &err));
  EXPECT_EQ(err, "function tools require a non-empty string name");
}

// The cases show mode 0 for absent, null or auto, 1 for none, 2 for required and 3 for a named
// function.
struct ChoiceCase {
  const char* tools;
  const char* choice;  // "" for absent
  bool ok;
  int mode;
  const char* name;
  const char* err;
};

TEST(ParseToolChoice, ModesNamesAndRefusals) {
  const char* one = R"([{"type":"function","function":{"name":"f"}}])";
  const char* two = R"([{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":"g"}}])";
  // With one tool, required fills in its name (f); with two, the name stays empty. A named choice
  // is taken from a flat name or from function.name, whatever its type member says. Strings are
  // matched case-sensitively, so "AUTO" is refused.
  const ChoiceCase cases[] = {
      {one, "", true, 0, "", ""},
      {one, "null", true, 0, "", ""},
      {one, "\"auto\"", true, 0, "", ""},
      {one, "\"none\"", true, 1, "", ""},
      {"[]", "\"none\"", true, 1, "", ""},
      {"[]", "\"auto\"", true, 0, "", ""},
      {"[]", "\"required\"", false, 0, "", "tool_choice='required' requires at least one function tool"},
      {one, "\"required\"", true, 2, "f", ""},
      {two, "\"required\"", true, 2, "", ""},
      {one, "\"AUTO\"", false, 0, "", "tool_choice must be 'auto', 'none', 'required', or a named function"},
      {one, "\"\"", false, 0, "", "tool_choice must be 'auto', 'none', 'required', or a named function"},
      {two, R"({"name":"g"})", true, 3, "g", ""},
      {two, R"({"type":"function","function":{"name":"f"}})", true, 3, "f", ""},
      {two, R"({"type":"whatever","name":"f"})", true, 3, "f", ""},
      {two, R"({"type":"auto"})", false, 0, "", "named tool_choice requires a non-empty function name"},
      {two, R"({"function":"f","name":"f"})", false, 0, "", "named tool_choice requires a non-empty function name"},
      {two, R"({"function":{"name":""}})", false, 0, "", "named tool_choice requires a non-empty function name"},
      {two, R"({"name":3})", false, 0, "", "named tool_choice requires a non-empty function name"},
      {two, R"({"name":"h"})", false, 3, "h", "tool_choice names an unknown function: h"},
      {"[]", R"({"name":"f"})", false, 3, "f", "tool_choice names an unknown function: f"},
      {one, "1", false, 0, "", "tool_choice must be a string or object"},
      {one, "true", false, 0, "", "tool_choice must be a string or object"},
      {one, "[\"auto\"]", false, 0, "", "tool_choice must be a string or object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tools) + " / " + c.choice);
    json tools = json::parse(c.tools);
    json choice;
    if (*c.choice) choice = json::parse(c.choice);
    // Mode and name are checked for failures too, so the seed of 7 and junk shows that out is
    // reset on every path. A refused "AUTO" must leave mode 0 and an empty name, while an unknown
    // name leaves mode 3 and that name.
    ToolChoice out{7, "junk"};
    std::string err = "junk";
    EXPECT_EQ(parse_tool_choice(*c.choice ? &choice : nullptr, tools, &out, &err), c.ok);
    EXPECT_EQ(out.mode, c.mode);
    EXPECT_EQ(out.name, c.name);
    EXPECT_EQ(err, c.err);
  }
}

// Only entries whose function member is an object with a string name are matched, and only by the
// whole string. Here 3, a string function and a numeric name are skipped without error, the entry
// without a type still matches, and a non-array tools value finds nothing.
TEST(FindTool, MatchesWholeNamesOfWellFormedEntriesOnly) {
  json tools = json::parse(R"([3,{"function":"f"},{"function":{"name":1}},{"function":{"name":"ab"}},
                                {"type":"function","function":{"name":"f\u00e9"}}])");
  EXPECT_TRUE(find_tool(tools, "ab"));
  EXPECT_TRUE(find_tool(tools, "f\xc3\xa9"));
  EXPECT_FALSE(find_tool(tools, "a"));
  EXPECT_FALSE(find_tool(tools, "f"));
  EXPECT_FALSE(find_tool(tools, ""));
  EXPECT_FALSE(find_tool(json::object(), "ab"));
}

struct ForcedCase {
  int mode;
  const char* name;
  const char* format;
  bool thinking;
  const char* prefix;
  const char* prefill;
};

TEST(ToolChoiceTexts, PrefixAndPrefillOverModeFormatAndThinking) {
  // Modes 0 and 1 give empty texts whatever the name. For 2 and 3, only the exact format "json"
  // stops at "<tool_call>\n". Any other format, including "", "XML" and "JSON", adds "<function="
  // followed by the name and ">\n", or stops after "<function=" when there is no name. Thinking
  // prepends "</think>\n\n" to the prefill only.
  const ForcedCase cases[] = {
      {0, "", "xml", true, "", ""},
      {1, "", "json", true, "", ""},
      {0, "f", "xml", false, "", ""},
      {3, "f", "xml", false, "<tool_call>\n<function=f>\n", "<tool_call>\n<function=f>\n"},
      {3, "f", "xml", true, "<tool_call>\n<function=f>\n", "</think>\n\n<tool_call>\n<function=f>\n"},
      {2, "", "xml", false, "<tool_call>\n<function=", "<tool_call>\n<function="},
      {2, "", "XML", true, "<tool_call>\n<function=", "</think>\n\n<tool_call>\n<function="},
      {2, "f", "", false, "<tool_call>\n<function=f>\n", "<tool_call>\n<function=f>\n"},
      {2, "f", "json", false, "<tool_call>\n", "<tool_call>\n"},
      {3, "f", "json", true, "<tool_call>\n", "</think>\n\n<tool_call>\n"},
      {2, "", "JSON", false, "<tool_call>\n<function=", "<tool_call>\n<function="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.name + " " + c.format + (c.thinking ? " thinking" : ""));
    ToolChoice choice{c.mode, c.name};
    EXPECT_EQ(choice.forced_call_prefix(c.format), c.prefix);
    EXPECT_EQ(choice.assistant_prefill(c.thinking, c.format), c.prefill);
  }
}

}  // namespace
