// Query decoding, error bodies and the exact text of a response head.
#include <gtest/gtest.h>

#include "http/error.h"
#include "http/io.h"
#include "http/query.h"

namespace {

// Repeated keys keep the last value. A piece with no '=' gets an empty value, and empty pieces are
// skipped. Only the first '=' splits a piece. Keys and values are decoded after splitting, so %3D
// and %26 stay inside the key. '+' becomes a space. Malformed or short escapes are kept as
// written, hex digits may be either case, and %00 gives a NUL byte.
TEST(Query, ParseQueryAndUrlDecode) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    Map expected;
  } cases[] = {
      {"", {}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a&b=", {{"a", ""}, {"b", ""}}},
      {"&&x=1&", {{"x", "1"}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"q=a+b%2Bc", {{"q", "a b+c"}}},
      {"n=10%25", {{"n", "10%"}}},
      {"k%3Dx=1", {{"k=x", "1"}}},
      {"a%26b=1", {{"a&b", "1"}}},
      {"x=%zz", {{"x", "%zz"}}},
      {"x=%4", {{"x", "%4"}}},
      {"x=%4a", {{"x", "J"}}},
      {"x=%4A", {{"x", "J"}}},
      {"z=%00", {{"z", std::string(1, '\0')}}},
      {"b=2&a=1", {{"a", "1"}, {"b", "2"}}},
  };
  // The result is a std::map, so it is ordered by key no matter what order the query used.
  for (const auto& c : cases) EXPECT_EQ(http::parse_query(c.query), c.expected) << c.query;
  // '+' is a space here, unlike in the request path.
  EXPECT_EQ(http::url_decode("a+b"), "a b");
  // percent_decode is the path decoder, which leaves '+' as it is.
  EXPECT_EQ(http::percent_decode("a+b"), "a+b");
}

TEST(ErrorBody, ExactText) {
  struct Case {
    std::string message, type, code, body;
  } cases[] = {
      {"Not Found", "not_found_error", "null",
       R"({"error":{"message":"Not Found","type":"not_found_error","param":null,"code":null}})"},
      {"m", "t", "NULL", R"({"error":{"message":"m","type":"t","param":null,"code":"NULL"}})"},
      {"server connection limit reached", "server_error", "server_error",
       R"({"error":{"message":"server connection limit reached","type":"server_error","param":null,"code":"server_error"}})"},
      {"q\"b\\ \b\t\n\f\r\x01\x1f", "t", "",
       R"({"error":{"message":"q\"b\\ \b\t\n\f\r\u0001\u001f","type":"t","param":null,"code":""}})"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "t", "c",
       "{\"error\":{\"message\":\"caf\xC3\xA9 \xE2\x9C\x93\",\"type\":\"t\",\"param\":null,\"code\":\"c\"}}"},
      // Bytes that are not UTF-8 become U+FFFD instead of failing.
      {"bad \xFF\xC3", "t\x80", "null",
       "{\"error\":{\"message\":\"bad "
       "\xEF\xBF\xBD\xEF\xBF\xBD\",\"type\":\"t\xEF\xBF\xBD\",\"param\":null,\"code\":null}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::error_body(c.message, c.type, c.code), c.body);
  // This 112 is the Content-Length of the connection-limit reply in the server test.
  EXPECT_EQ(http::error_body("server connection limit reached", "server_error", "server_error").size(), 112u);
}

// fail never returns. The thrown Error carries the four arguments unchanged, with code still the
// string "null" and not converted.
TEST(ErrorBody, FailThrowsTheFourValues) {
  try {
    http::fail(429, "slow down", "server_error", "null");
    FAIL() << "fail returned";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.message, "slow down");
    EXPECT_EQ(e.type, "server_error");
    EXPECT_EQ(e.code, "null");
  }
}

// Headers are stored under lower-case keys, which header() relies on when it looks up a name in
// any case.
http::Request request(const std::string& version, const std::string& connection) {
  http::Request r;
  r.version = version;
  if (!connection.empty()) r.headers["connection"] = connection;
  return r;
}

// The status line always says HTTP/1.1. Handler headers come first, in their own order and
// spelling. Content-Type, Content-Length and Connection are appended only when no header of that
// name is present in any case. In the last case an empty content_type still emits "Content-Type:
// ", and the handler's Content-Length is kept even though the body is empty.
TEST(ResponseText, HeadLinesAndDefaults) {
  http::Response ok;
  ok.body = R"({"a":1})";
  EXPECT_EQ(http::format_response(request("HTTP/1.1", ""), ok),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Connection: keep-alive\r\n\r\n{\"a\":1}");

  http::Response own;
  own.status = 401;
  own.headers = {{"X-First", "1"}, {"content-TYPE", "text/plain"}, {"Cache-Control", "no-store"}};
  own.body = "no";
  EXPECT_EQ(http::format_response(request("HTTP/1.0", ""), own),
            "HTTP/1.1 401 OK\r\nX-First: 1\r\ncontent-TYPE: text/plain\r\nCache-Control: no-store\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\nno");

  http::Response fixed;
  fixed.content_type = "";
  fixed.headers = {{"Content-Length", "99"}, {"CONNECTION", "upgrade"}};
  EXPECT_EQ(http::format_response(request("HTTP/1.1", "close"), fixed),
            "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nCONNECTION: upgrade\r\nContent-Type: \r\n\r\n");
}

// Codes outside the server's table, such as 401, 409, 429 and 501, fall back to "OK".
TEST(ResponseText, StatusPhrases) {
  struct Case {
    int32_t status;
    const char* phrase;
  } cases[] = {{200, "OK"},
               {204, "No Content"},
               {400, "Bad Request"},
               {401, "OK"},
               {404, "Not Found"},
               {405, "Method Not Allowed"},
               {409, "OK"},
               {413, "Payload Too Large"},
               {500, "Internal Server Error"},
               {501, "OK"},
               {502, "Bad Gateway"},
               {503, "Service Unavailable"},
               {504, "Gateway Timeout"},
               {429, "OK"}};
  for (const auto& c : cases) EXPECT_STREQ(http::status_phrase(c.status), c.phrase) << c.status;
}

// On HTTP/1.1, only a lone close in any case ends the connection, so "close, x" stays open. On
// HTTP/1.0, only a lone keep-alive in any case keeps it.
TEST(KeepAlive, VersionAndConnectionHeader) {
  struct Case {
    const char* version;
    const char* connection;
    bool keep;
  } cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.1", "keep-alive, Upgrade", true},
      {"HTTP/1.1", "close, x", true},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "keep-alive, Upgrade", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::keep_alive(request(c.version, c.connection)), c.keep) << c.version << " " << c.connection;
  http::Request r = request("HTTP/1.1", "");
  r.headers["x-api-key"] = "k";
  EXPECT_EQ(r.header("X-API-Key"), "k");
  EXPECT_EQ(r.header("missing"), "");
}

}  // namespace
