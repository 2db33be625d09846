#pragma once
// Handler tests of the chat and text completion routes, on the shared
// scripted-generation harness, with the answer as the connection loop would
// write it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/error.h"
#include "support/handler_harness.h"

namespace chat_test {

using handler_test::close;
using handler_test::expect_golden;
using handler_test::fail;
using handler_test::kCreated;
using handler_test::piece;
using handler_test::Script;
using handler_test::Seen;
using handler_test::Step;
using handler_test::tick;
using nlohmann::ordered_json;

// A handler's answer as the connection loop would write it (error bodies included).
struct Answer {
  int32_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool streaming = false;
  std::string error;  // the error body when the handler raised one
};

class EndpointTest : public handler_test::HandlerTest {
 protected:
  // Without their own counts, scripts report no prompt tokens and 3 generated.
  EndpointTest() : HandlerTest(0, 3) {}

  // Runs `handler` on `body` with `stream` (the member) or no stream.
  Answer call(const http::Handler& handler, const std::string& body, bool with_stream = true) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    http::Response res;
    Answer a;
    try {
      handler(req, &res, with_stream ? &stream : nullptr);
      a.status = res.status;
      a.body = res.body;
    } catch (const http::Error& e) {
      a.status = e.status;
      a.error = http::error_body(e.message, e.type, e.code);
      a.body = a.error;
    }
    a.headers = res.headers;
    a.streaming = res.streaming;
    return a;
  }
};

}  // namespace chat_test
