/*
 * Unit tests of ToolCallParser on hand-written replies. They cover passthrough when disabled, the
 * bound on held partial tags, whitespace around calls, the exact pieces in which arguments stream,
 * schema-based typing of XML parameter values and its string escaping, malformed replies, the JSON
 * form, forced prefixes and the fallback for deep nesting. The helpers relax_json,
 * collect_schema_types and tool_parameter_types are also tested. kinds and argument_pieces shrink
 * event lists into short values that expectations can compare.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prompt/tool_call_parser_internal.h"
#include "prompt/tools.h"
#include "text/json_writer.h"
#include "tool_call_parser_support.h"

using namespace tcp_test;

namespace {

// Writes each event's kind as a digit, so content followed by one complete call reads "0123".
std::string kinds(const std::vector<ToolCallEvent>& events) {
  std::string s;
  for (const auto& e : events) s += std::to_string(static_cast<int>(e.kind));
  return s;
}

std::vector<std::string> argument_pieces(const std::vector<ToolCallEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == ToolCallEvent::Kind::kArguments) out.push_back(e.text);
  }
  return out;
}

// For example, xml_call("f", "") is "<tool_call>\n<function=f>\n</function>\n</tool_call>". params
// must bring their own trailing line feed, as xml_param's output does.
std::string xml_call(const std::string& name, const std::string& params) {
  return "<tool_call>\n<function=" + name + ">\n" + params + "</function>\n</tool_call>";
}

// The value sits on its own line; the parser drops one line feed on each side, so the value "c"
// becomes "c".
std::string xml_param(const std::string& name, const std::string& value) {
  return "<parameter=" + name + ">\n" + value + "\n</parameter>\n";
}

// When disabled, each non-empty feed becomes one content event with the piece verbatim, tags are
// never read, and the id generator is never called.
TEST(ToolCallParser, DisabledParserPassesEverythingThrough) {
  int calls = 0;
  ToolCallParser parser(
      weather_tools(), [&calls] { return std::to_string(calls++); }, false, "xml", "");
  auto events = parser.feed("a <tool_call>\n<function=f>");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ToolCallEvent::Kind::kContent);
  EXPECT_EQ(events[0].text, "a <tool_call>\n<function=f>");
  // An empty piece yields no event at all, not an empty content event.
  EXPECT_TRUE(parser.feed("").empty());
  EXPECT_EQ(parser.feed("\n ")[0].text, "\n ");
  EXPECT_TRUE(parser.finish().empty());
  EXPECT_EQ(parser.content(), "a <tool_call>\n<function=f>\n ");
  EXPECT_FALSE(parser.malformed());
  EXPECT_EQ(calls, 0);
}

TEST(ToolCallParser, HoldsBackAtMostAPartialTag) {
  for (const std::string format : {"xml", "json"}) {
    SCOPED_TRACE(format);
    int counter = 0;
    ToolCallParser p(
        weather_tools(), [&counter] { return std::to_string(counter++); }, true, format, "");
    // "Hi" is released at once and "<tool_c" is held because it could still grow into the tag.
    auto e = p.feed("Hi<tool_c");
    ASSERT_EQ(kinds(e), "0");
    EXPECT_EQ(e[0].text, "Hi");
    // "x" rules the tag out, so the held bytes go out ahead of the new ones in a single content
    // event.
    e = p.feed("x!");
    ASSERT_EQ(kinds(e), "0");
    EXPECT_EQ(e[0].text, "<tool_cx!");
    // Ten bytes of a tag are held, the eleventh byte decides.
    e = p.feed("<tool_call");
    EXPECT_TRUE(e.empty());
    // The ">" completes the tag, and both forms then give start, arguments and end.
    e = p.feed(format == "json" ? ">{\"name\":\"g\"}</tool_call>" : ">\n<function=g>\n</function></tool_call>");
    EXPECT_EQ(kinds(e), "123");
    EXPECT_TRUE(p.finish().empty());
    EXPECT_EQ(p.content(), "Hi<tool_cx!");
    EXPECT_FALSE(p.malformed());
  }
}

TEST(ToolCallParser, XmlWhitespaceBeforeTagsAndAtTheEnd) {
  // The Part's example: the space and line feed before the tag are dropped.
  Outcome r = run_parser("Hello \n" + xml_call("f", "") + "\n", {}, "xml");
  // The "\n" after the call comes out as a final content event, so whitespace is dropped only
  // right before a call tag.
  EXPECT_EQ(kinds(r.events), "01230");
  EXPECT_EQ(r.content, "Hello\n");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].arguments, "{}");
  EXPECT_FALSE(r.malformed);

  // Trailing whitespace is held until text or the end follows.
  int counter = 0;
  ToolCallParser p(
      weather_tools(), [&counter] { return std::to_string(counter++); }, true, "xml", "");
  // The trailing " \n" is held; the next feed releases it with " b" and holds the new trailing
  // space, which finish then releases.
  EXPECT_EQ(p.feed("a \n")[0].text, "a");
  EXPECT_EQ(p.feed(" b ")[0].text, " \n b");
  auto e = p.finish();
  ASSERT_EQ(kinds(e), "0");
  EXPECT_EQ(e[0].text, " ");

  // Two calls get indexes 0 and 1; text between them is content.
  r = run_parser(xml_call("f", "") + " mid " + xml_call("g", ""), {}, "xml");
  EXPECT_EQ(kinds(r.events), "1230123");
  EXPECT_EQ(r.content, " mid");
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[1].index, 1);
  EXPECT_EQ(r.calls[1].id, "id1");
  EXPECT_EQ(r.calls[1].name, "g");
}

// A string value streams as escaped JSON pieces as soon as its bytes are known not to start the
// closer. "\nPar" loses its line feed, and "is\n</parame" releases "is" but holds "\n</parame".
// The closing quote comes once the closer completes, and the "}" comes when the function ends.
TEST(ToolCallParser, StringValueStreamsInTheExactPieces) {
  const std::string tag = "</parameter>";
  std::vector<std::string> pieces = {"<tool_call>\n<function=get_weather>\n<parameter=city>", "\nPar",
                                     "is\n" + tag.substr(0, 8), tag.substr(8) + "\n"};
  int counter = 0;
  ToolCallParser p(
      weather_tools(), [&counter] { return "call_" + std::to_string(counter++); }, true, "xml", "");
  std::vector<ToolCallEvent> all;
  for (const auto& piece : pieces) {
    for (auto& e : p.feed(piece)) all.push_back(e);
  }
  for (auto& e : p.feed("</function>\n</tool_call>")) all.push_back(e);
  EXPECT_EQ(argument_pieces(all), (std::vector<std::string>{"{\"city\":\"", "Par", "is", "\"", "}"}));
  ASSERT_EQ(kinds(all), "1222223");
  // The start event carries the first generated id and the function name.
  EXPECT_EQ(all[0].id, "call_0");
  EXPECT_EQ(all[0].name, "get_weather");
  EXPECT_EQ(all.back().text, R"({"city":"Paris"})");
  EXPECT_TRUE(p.finish().empty());
  ASSERT_EQ(p.calls().size(), 1u);
  EXPECT_EQ(p.calls()[0].arguments, R"({"city":"Paris"})");
}

struct TypingCase {
  const char* param;
  std::string value;
  // For example, "3.0" for the integer "n" gives "\"3.0\"", a JSON string.
  std::string member;  // expected JSON text of the member's value
};

// Values that fit a listed type are trimmed and typed. Those that do not fit, such as a float for
// an integer, an overflow, nan or 1e400, or an unknown word for a boolean, stay strings. For "sn",
// the string type comes first, so "null" stays a string. Array and object values are parsed after
// Python literals are rewritten, and a container of the other kind, or single quotes, falls back
// to a string.
TEST(ToolCallParser, ParametersAreTypedByTheSchema) {
  const TypingCase cases[] = {
      {"n", "3", "3"},
      {"n", " +5 ", "5"},
      {"n", "3.0", "\"3.0\""},
      {"n", "99999999999999999999", "\"99999999999999999999\""},
      {"n", "", "\"\""},
      {"x", "3", "3"},
      {"x", "3.0", "3.0"},
      {"x", "1e3", "1000"},
      {"x", "0x1p3", "8"},
      {"x", "-2.5e-7", "-2.5e-07"},
      {"x", "1e400", "\"1e400\""},
      {"x", "nan", "\"nan\""},
      {"x", "1e16", "10000000000000000"},
      {"x", "1.0e16", "1e+16"},
      {"flag", "True", "true"},
      {"flag", "0", "false"},
      {"flag", "FALSE", "false"},
      {"flag", "yes", "\"yes\""},
      {"opt", "null", "null"},
      {"opt", "None", "null"},
      {"opt", "7", "7"},
      {"sn", "null", "\"null\""},
      {"nb", "None", "null"},
      {"any", "true", "true"},
      {"any", "12", "12"},
      {"list", "[1, 2.50, \"a\"]", "[1,2.5,\"a\"]"},
      {"list", "{\"a\":1}", "\"{\\\"a\\\":1}\""},
      {"obj", "{\"a\": True, \"b\": [None, False], \"c\": \"True\"}", "{\"a\":true,\"b\":[null,false],\"c\":\"True\"}"},
      {"obj", "{'a': 1}", "\"{'a': 1}\""},
      {"obj", " {\"a\":1} ", "{\"a\":1}"},
      // Unlisted parameters and failed typings keep the untrimmed value.
      {"zz", " 3 ", "\" 3 \""},
      {"n", " x\t", "\" x\\t\""},
      {"city", "a \"q\" \\ \x01\x1f\x7f\xc3\xa9 ", "\"a \\\"q\\\" \\\\ \\u0001\\u001f\x7f\xc3\xa9 \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.param) + " = " + c.value);
    // The required city always comes first, so the call is valid. When c.param is city itself,
    // both members are kept, in order.
    std::string text = xml_call("get_weather", xml_param("city", "c") + xml_param(c.param, c.value));
    Outcome r = run_parser(text, {}, "xml");
    ASSERT_FALSE(r.malformed);
    ASSERT_EQ(r.calls.size(), 1u);
    if (std::string(c.param) == "city") {
      EXPECT_EQ(r.calls[0].arguments, "{\"city\":\"c\",\"city\":" + c.member + "}");
    } else {
      EXPECT_EQ(r.calls[0].arguments, "{\"city\":\"c\",\"" + std::string(c.param) + "\":" + c.member + "}");
    }
  }
}

TEST(ToolCallParser, StringEscapingMatchesTheWriter) {
  std::string value;
  // Bytes 1 to 127, then a backslash, a quote and multi-byte sequences; fed one byte at a time,
  // the escaping must also hold across piece boundaries.
  for (int b = 1; b < 128; ++b) value += static_cast<char>(b);
  value += "\\\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::string text = xml_call("get_weather", xml_param("city", value));
  Outcome r = run_parser(text, every_byte(text.size()), "xml");
  ASSERT_EQ(r.calls.size(), 1u);
  json expected = json::object();
  expected["city"] = value;
  // The expected text comes from json_dumps of an nlohmann object holding the same value.
  EXPECT_EQ(r.calls[0].arguments, json_dumps(expected, false));
  EXPECT_EQ(json_quoted(value), json_dumps(json(value), false));
  EXPECT_EQ(json_string_body(""), "");
}

// events lists the kind digits of every event before the reply is found malformed.
struct MalformedCase {
  const char* name;
  std::string text;
  std::string events;  // kinds of all events
};

TEST(ToolCallParser, MalformedReplies) {
  const std::string city = xml_param("city", "c");
  const MalformedCase cases[] = {
      {"value on the tag's line", "<tool_call>\n<function=get_weather>\n<parameter=city>c\n</parameter>\n", "12"},
      {"LF before the function name's >", "<tool_call>\n<function=get\n_weather>", ""},
      {"CR before the parameter name's >", "<tool_call>\n<function=g>\n<parameter=a\r>\n1\n</parameter>\n", "1"},
      {"empty function name", "<tool_call>\n<function=>\n", ""},
      {"empty parameter name", "<tool_call>\n<function=g>\n<parameter=>\n1\n</parameter>\n", "1"},
      {"unknown function", "a <tool_call>\n<function=nope>\n</function>\n</tool_call>", "0"},
      {"no function element", "<tool_call>\n<fun=g>\n", ""},
      {"missing required parameter",
       "<tool_call>\n<function=get_weather>\n" + xml_param("n", "1") + "</function>\n</tool_call>", "12"},
      {"junk after </function>", "<tool_call>\n<function=g>\n</function>\nx</tool_call>", "1"},
      {"junk in the function element", "<tool_call>\n<function=g>\nhello</function>", "1"},
      {"end in state 1", "<tool_call>\n{\"name\":\"g\"}", ""},
      {"end in state 2", "<tool_call>\n<function=g>\n", "1"},
      {"end in state 2 inside a parameter name", "<tool_call>\n<function=g>\n<parameter=a", "1"},
      {"end in state 3 of a typed value", "<tool_call>\n<function=get_weather>\n<parameter=n>\n12", "1"},
      {"end in state 4", "<tool_call>\n<function=g>\n</function>\n</tool_", "1"},
      {"end inside the tag's function element", "<tool_call>\n<funct", ""},
      {"nothing after a complete call matters once malformed",
       "<tool_call>\n<function=g>\nx" + xml_call("g", "") + " more text", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole-text runs must match the listed events exactly; none may produce a call.
    Outcome r = run_parser(c.text, {}, "xml");
    EXPECT_TRUE(r.malformed);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(kinds(r.events), c.events);
    // The byte-by-byte run is checked only for being malformed and for never ending a call.
    Outcome bytewise = run_parser(c.text, every_byte(c.text.size()), "xml");
    EXPECT_TRUE(bytewise.malformed);
    EXPECT_EQ(kinds(bytewise.events).find('3'), std::string::npos);
  }
}

TEST(ToolCallParser, EndInsideAStringValueGivesTheEscapedRest) {
  // The reply stops inside a string value with "\n</param" held.
  Outcome r = run_parser("<tool_call>\n<function=get_weather>\n<parameter=city>\nPa\"ris\n</param", {}, "xml");
  EXPECT_TRUE(r.malformed);
  EXPECT_EQ(kinds(r.events), "1222");
  // At the end, the held bytes go out escaped as a last argument piece (the line feed as \n), and
  // the call is never ended.
  EXPECT_EQ(argument_pieces(r.events), (std::vector<std::string>{"{\"city\":\"", "Pa\\\"ris", "\\n</param"}));
  EXPECT_TRUE(r.calls.empty());
}

TEST(ToolCallParser, NoEventsAfterMalformed) {
  int counter = 0;
  ToolCallParser p(
      weather_tools(), [&counter] { return std::to_string(counter++); }, true, "xml", "");
  // "<nope>" is not a function element, so the reply turns malformed before any call starts.
  p.feed("<tool_call>\n<nope>");
  EXPECT_TRUE(p.malformed());
  EXPECT_TRUE(p.feed(xml_call("g", "") + "text").empty());
  EXPECT_TRUE(p.finish().empty());
  EXPECT_TRUE(ToolCallParserInternal::stopped(p));
  // The counter staying 0 shows that no id was ever drawn.
  EXPECT_EQ(counter, 0);
}

// An empty forced means no forced name.
struct JsonCase {
  const char* name;
  std::string body;
  std::string forced;
  std::string arguments;  // "" when malformed
};

// In JSON form the whole body is read at once, so a valid call gives exactly start, one arguments
// event and end, with that event's text equal to the final arguments. Object arguments are
// compacted (1.50 becomes 1.5), and text arguments pass unchanged. Absent arguments give "{}" and
// null gives "null". With prose, the later {"name" object is used. Malformed bodies emit no events
// at all.
TEST(ToolCallParser, JsonForm) {
  const JsonCase cases[] = {
      {"object arguments", R"({"name": "f", "arguments": {"a": 1, "b": [1.50, "x"]}})", "", R"({"a":1,"b":[1.5,"x"]})"},
      {"text arguments unchanged", R"({"name":"f","arguments":"not json {"})", "", "not json {"},
      {"absent arguments", R"({"name":"f"})", "", "{}"},
      {"null arguments", R"({"name":"f","arguments":null})", "", "null"},
      {"python literals", R"({"name":"f","arguments":{"a":True,"b":None}})", "", R"({"a":true,"b":null})"},
      {"prose before the object", R"(I will call {"name":"nope"} then {"name":"f","arguments":{}})", "", "{}"},
      {"forced name matches", R"({"name":"f"})", "f", "{}"},
      {"forced name mismatch", R"({"name":"g"})", "f", ""},
      {"unknown tool", R"({"name":"h"})", "", ""},
      {"name not a text", R"({"name":1})", "", ""},
      {"not an object", R"(["f"])", "", ""},
      {"single quotes", R"({'name':'f'})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "<tool_call>\n" + c.body + "\n</tool_call>";
    Outcome r = run_parser(text, {}, "json", c.forced);
    if (c.arguments.empty()) {
      EXPECT_TRUE(r.malformed);
      EXPECT_TRUE(r.events.empty());
      continue;
    }
    EXPECT_FALSE(r.malformed);
    ASSERT_EQ(kinds(r.events), "123");
    EXPECT_EQ(r.events[1].text, c.arguments);
    EXPECT_EQ(r.events[2].text, c.arguments);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].arguments, c.arguments);
    EXPECT_EQ(r.calls[0].name, "f");
  }
}

TEST(ToolCallParser, JsonFormWhitespaceBeforeTheTag) {
  // One piece drops the whitespace before the tag; released before the tag
  // was complete, it is content.
  std::string text = "Hi \n<tool_call>{\"name\":\"g\"}</tool_call>";
  EXPECT_EQ(run_parser(text, {}, "json").content, "Hi");
  // Cuts at 4 and 5 end the first piece just before and just after "<", and in both runs the
  // whitespace stays in the content.
  EXPECT_EQ(run_parser(text, {4}, "json").content, "Hi \n");
  EXPECT_EQ(run_parser(text, {5}, "json").content, "Hi \n");
  EXPECT_EQ(run_parser(text, every_byte(text.size()), "json").content, "Hi \n");
}

TEST(ToolCallParser, ForcedPrefix) {
  ToolChoice named{3, "get_weather"};
  int counter = 0;
  ToolCallParser p(
      weather_tools(), [&counter] { return std::to_string(counter++); }, true, "xml", "get_weather");
  // The XML prefix alone opens the call, so the start event arrives before any model text.
  auto e = p.feed(named.forced_call_prefix("xml"));
  ASSERT_EQ(kinds(e), "1");
  EXPECT_EQ(e[0].name, "get_weather");
  e = p.feed(xml_param("city", "Rome") + "</function>\n</tool_call>");
  // The city value streams as four argument pieces, then the end event closes the call.
  EXPECT_EQ(kinds(e), "22223");
  EXPECT_TRUE(p.finish().empty());
  EXPECT_EQ(p.calls().at(0).arguments, R"({"city":"Rome"})");

  // A null id generator gives calls an empty id; in JSON form the prefix yields nothing until the
  // body completes.
  ToolCallParser j(weather_tools(), nullptr, true, "json", "f");
  EXPECT_TRUE(j.feed(named.forced_call_prefix("json")).empty());
  e = j.feed(R"({"name":"f"}</tool_call>)");
  ASSERT_EQ(kinds(e), "123");
  EXPECT_EQ(e[0].id, "");

  // "required" among several tools: the model writes the name.
  Outcome r =
      run_parser("g>\n</function>\n</tool_call>", {}, "xml", "", true, ToolChoice{2, ""}.forced_call_prefix("xml"));
  EXPECT_EQ(kinds(r.events), "123");
  EXPECT_FALSE(r.malformed);
}

TEST(ToolCallParser, DeeplyNestedModelJsonFallsBack) {
  // 100000 nested brackets are far beyond the parser's nesting limits.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // An "array" value beyond the limits becomes the string of the value.
  Outcome r = run_parser(xml_call("get_weather", xml_param("city", "c") + xml_param("list", deep)), {}, "xml");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].arguments, "{\"city\":\"c\",\"list\":\"" + deep + "\"}");
  // A JSON-form body beyond the limits is unparseable, so the last {"name" wins.
  std::string body = R"({"name":"f","arguments":)" + deep + R"(} {"name":"g","arguments":{"a":1}})";
  r = run_parser("<tool_call>" + body + "</tool_call>", {}, "json");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].name, "g");
  EXPECT_EQ(r.calls[0].arguments, R"({"a":1})");
  // With no other {"name" object to fall back on, the over-deep body alone is malformed.
  r = run_parser("<tool_call>" + std::string(R"({"name":"f","arguments":)") + deep + "}</tool_call>", {}, "json");
  EXPECT_TRUE(r.malformed);
  EXPECT_TRUE(r.calls.empty());
}

// True, False and None are rewritten only as whole words outside double-quoted strings, so they
// change even inside single quotes, while None_1 and TrueFalse stay. An unterminated string ending
// in a backslash comes back unchanged. Schema types are gathered from "type", then recursively
// from anyOf, skipping non-string entries; nullable adds "null" only when it is missing. A tool
// named "a" without parameters is passed over, and the earlier of the two tools defining "p"
// decides its type.
TEST(ToolCallParserHelpers, RelaxJsonAndSchemaTypes) {
  EXPECT_EQ(relax_json(R"({"True": True, x: None_1, "a\"False": False,TrueFalse:[None]})"),
            R"({"True": true, x: None_1, "a\"False": false,TrueFalse:[null]})");
  EXPECT_EQ(relax_json("'True'"), "'true'");
  EXPECT_EQ(relax_json("\"\\"), "\"\\");

  json schema = json::parse(R"({"type":["string",3,"null"],"anyOf":[{"type":"integer"},{"anyOf":[{"type":"x"}]},5],
                               "nullable":true})");
  std::vector<std::string> types;
  collect_schema_types(schema, &types);
  EXPECT_EQ(types, (std::vector<std::string>{"string", "null", "integer", "x"}));
  types.clear();
  collect_schema_types(json::parse(R"({"type":"number","nullable":true})"), &types);
  EXPECT_EQ(types, (std::vector<std::string>{"number", "null"}));

  json tools = json::parse(R"([{"type":"function","function":{"name":"a"}},
    {"type":"function","function":{"name":"a","parameters":{"properties":{"p":{"type":"integer"}}}}},
    {"type":"function","function":{"name":"a","parameters":{"properties":{"p":{"type":"string"}}}}}])");
  EXPECT_EQ(tool_parameter_types(tools, "a", "p"), (std::vector<std::string>{"integer"}));
  EXPECT_TRUE(tool_parameter_types(tools, "a", "q").empty());
  EXPECT_TRUE(tool_parameter_types(tools, "b", "p").empty());
}

// The second tool of the same name has no required list, yet a missing "x" is still malformed. The
// non-string entry 1 imposes nothing, and "x", which has no property schema, stays the untyped
// string "1".
TEST(ToolCallParser, RequiredComesFromTheFirstToolWithTheName) {
  json tools = json::parse(R"([{"type":"function","function":{"name":"a","parameters":{"required":["x",1]}}},
                               {"type":"function","function":{"name":"a"}}])");
  Outcome r = run_parser("<tool_call>\n<function=a>\n</function>\n</tool_call>", {}, "xml", "", true, "", tools);
  EXPECT_TRUE(r.malformed);
  r = run_parser("<tool_call>\n<function=a>\n" + xml_param("x", "1") + "</function>\n</tool_call>", {}, "xml", "", true,
                 "", tools);
  EXPECT_FALSE(r.malformed);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].arguments, R"({"x":"1"})");
}

}  // namespace
