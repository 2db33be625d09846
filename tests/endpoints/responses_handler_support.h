#pragma once
// Runs handle_responses in process on the shared scripted-generation harness;
// each call gets a fresh stream and script.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "endpoints/responses.h"
#include "http/error.h"
#include "support/handler_harness.h"
#include "tokenizer/tokenizer.h"

namespace resp_test {

using handler_test::close;
using handler_test::kCreated;
using handler_test::piece;
using handler_test::Script;
using handler_test::Step;
using handler_test::tick;
using nlohmann::ordered_json;

struct Result {
  int32_t status = 0;  // the response's, or the raised error's
  std::string error;   // the raised message
  http::Response res;
  RecordingStream stream;
  bool ran = false;              // the runner was called
  size_t events_before_run = 0;  // stream events sent before the runner was called
  GenSpec spec;                  // as the runner saw it
  std::string req_id;

  std::vector<ordered_json> events() const {
    std::vector<ordered_json> out;
    for (const std::string& e : stream.events) out.push_back(ordered_json::parse(e));
    return out;
  }
  ordered_json body() const { return ordered_json::parse(res.body); }
  // The prompt the engine would get, as text.
  std::string prompt() const { return tokenizer.decode(spec.prompt, false); }
};

class ResponsesHandlerTest : public handler_test::HandlerTest {
 protected:
  // Without their own counts, scripts report 11 prompt tokens and 5 generated.
  ResponsesHandlerTest() : HandlerTest(11, 5) {}

  // Runs one request. `with_stream` false gives the handler no stream.
  Result call(const std::string& body, const Script& run_script = {}, bool with_stream = true, size_t fail_from = 0) {
    script = run_script;
    seen = handler_test::Seen{};
    stream = RecordingStream{};
    stream.fail_from = fail_from;
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/v1/responses";
    req.body = body;
    Result r;
    try {
      handle_responses(req, &r.res, with_stream ? &stream : nullptr);
      r.status = r.res.status;
    } catch (const http::Error& e) {
      r.status = e.status;
      r.error = e.message;
    }
    r.stream = stream;
    r.ran = seen.calls > 0;
    r.events_before_run = seen.events_before_run;
    r.spec = seen.spec;
    r.req_id = seen.req_id;
    return r;
  }
};

// Compares `actual` with tests/fixtures/responses/<name>; with
// TAVRIN_UPDATE_GOLDENS=1 in the environment the file is rewritten instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  handler_test::expect_golden("responses/" + name, actual);
}

}  // namespace resp_test
