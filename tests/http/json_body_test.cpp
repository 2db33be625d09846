// http::parse_json_body: the size guard, the refusals and what a body keeps.
#include <string>

#include <gtest/gtest.h>

#include "http/error.h"
#include "http/json_body.h"
#include "support/request_error.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// Builds a POST request whose only set field is the body, so each test exercises body parsing
// alone.
http::Request body_request(std::string body) {
  http::Request req;
  req.method = "POST";
  req.body = std::move(body);
  return req;
}

// The error message of parsing `body`, or "" when it parsed.
std::string body_error(const std::string& body) {
  return request_error_of([&] { http::parse_json_body(body_request(body)); });
}

// Wraps `inner` in `levels - 1` openers, so `inner` counts as the last level; nested(3, '{', "{}",
// '}') gives {"a":{"a":{}}}, three objects deep.
std::string nested(std::size_t levels, char open, const std::string& inner, char close) {
  std::string s;
  for (std::size_t i = 0; i + 1 < levels; ++i) s += open == '{' ? "{\"a\":" : "[";
  s += inner;
  for (std::size_t i = 0; i + 1 < levels; ++i) s += close;
  return s;
}

// flat_object(3) gives {"k0":0,"k1":1,"k2":2}.
std::string flat_object(std::size_t members) {
  std::string s = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

}  // namespace

TEST(JsonBody, DepthAndMemberLimits) {
  const std::string decode = "1: JSON decode error";
  // The top-level object is level 1; the innermost {} makes the count.
  EXPECT_EQ(body_error(nested(512, '{', "{}", '}')), "");
  // 513 nested objects is one level past the 512 accepted just above.
  EXPECT_EQ(body_error(nested(513, '{', "{}", '}')), decode);
  // Arrays inside an object: the object is level 1.
  EXPECT_EQ(body_error("{\"a\":" + nested(511, '[', "[]", ']') + "}"), "");
  // The outer object plus 512 arrays is again 513 levels, so arrays and objects share one depth
  // count.
  EXPECT_EQ(body_error("{\"a\":" + nested(512, '[', "[]", ']') + "}"), decode);
  // 100000 members parse and one more is refused.
  EXPECT_EQ(body_error(flat_object(100000)), "");
  EXPECT_EQ(body_error(flat_object(100001)), decode);
  // Builds an array of 100000 zeros; adding a 100001st element is refused like the extra object
  // member.
  std::string arr = "{\"a\":[0";
  for (int i = 1; i < 100000; ++i) arr += ",0";
  EXPECT_EQ(body_error(arr + "]}"), "");
  EXPECT_EQ(body_error(arr + ",0]}"), decode);
}

TEST(JsonBody, Refusals) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Malformed text, an overflowing number and broken UTF-8 all give the decode message;
  // well-formed JSON that is not an object gets its own message.
  const Case cases[] = {
      {"{\"temperature\": 1e999}", "1: JSON decode error"},
      {"{\"a\": \"\xff\"}", "1: JSON decode error"},
      {"{\"a\": \"\xc3\"}", "1: JSON decode error"},
      {"   ", "1: JSON decode error"},
      {"{\"a\": 1,}", "1: JSON decode error"},
      {"[1,]", "1: JSON decode error"},
      {"{\"a\": 1} x", "1: JSON decode error"},
      {"{\"a\": 1} /* c */", "1: JSON decode error"},
      {"{'a': 1}", "1: JSON decode error"},
      {"[]", "request body must be a JSON object"},
      {"null", "request body must be a JSON object"},
      {"\"{}\"", "request body must be a JSON object"},
      {"3", "request body must be a JSON object"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_error(c.body), c.message) << c.body;
}

TEST(JsonBody, EmptyOrderAndDuplicates) {
  // An empty body yields an empty object, while a body of only spaces is refused in Refusals.
  EXPECT_EQ(http::parse_json_body(body_request("")), ordered_json::object());
  ordered_json doc = http::parse_json_body(body_request("{\"z\":1,\"a\":{\"y\":2,\"b\":3},\"m\":null}"));
  // Members keep their written order at every nesting level.
  EXPECT_EQ(json_dumps(doc, false), "{\"z\":1,\"a\":{\"y\":2,\"b\":3},\"m\":null}");
  // A repeated key keeps its first position and takes the last value.
  doc = http::parse_json_body(body_request("{\"a\":1,\"b\":2,\"a\":3}"));
  EXPECT_EQ(json_dumps(doc, false), "{\"a\":3,\"b\":2}");
}
