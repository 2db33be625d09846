#pragma once
// The streamed form of a /v1/responses reply: the per-request stream state,
// the typed events that turn tool-call parser output into output items, and
// the callbacks that run_generation drives while the reply streams.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/types.h"
#include "prompt/reasoning.h"
#include "prompt/tool_call_parser.h"
#include "prompt/tools.h"

struct GenOutcome;

// Builds the response object for a status, an output array and an outcome
// (none before generation), with the request's id, time, flag and budget bound.
using ResponseObjectFn = std::function<nlohmann::ordered_json(
    const std::string& status, const nlohmann::ordered_json& output, const GenOutcome* outcome)>;

// The one message item of the stream that is being written, if any.
struct ResponsesMessageState {
  bool open = false;
  int32_t output_index = -1;
  std::string item_id;
  std::string text;
};

// One tool call of the parser, by its call index.
struct ResponsesCallRecord {
  bool open = false;
  int32_t output_index = -1;  // -1 until its start event was handled
  std::string item_id;
  std::string call_id;
  std::string name;
  std::string arguments;
};

struct ResponsesStream {
  int64_t sequence = 0;
  bool created = false;  // "response.created" attempted
  int32_t next_output_index = 0;
  nlohmann::ordered_json output = nlohmann::ordered_json::array();
  ResponsesMessageState message;
  std::vector<ResponsesCallRecord> calls;
  http::Stream* stream = nullptr;
  ResponseObjectFn make_response;
};

// Sends {"type", "sequence_number", fields...}; the counter advances even when
// the send fails. False when the stream is broken.
bool send_response_event(ResponsesStream& rs, const char* type, nlohmann::ordered_json fields);

// "response.created" once per stream (never retried after a failed send).
bool ensure_response_created(ResponsesStream& rs);

// Opens a message item unless one is open: "output_item.added" and
// "content_part.added".
bool begin_message_item(ResponsesStream& rs);

// Closes the open message item, if any: the three done events, then the item
// goes into the output array.
bool finish_message_item(ResponsesStream& rs);

// Turns parser events into output-text and function-call events, in order,
// stopping at the first failed send. Argument and completion events of a call
// whose start was never handled are ignored.
bool send_response_parser_events(ResponsesStream& rs, const std::vector<ToolCallEvent>& events);

// End of a streamed reply after the generation: closes the open message item,
// makes sure "response.created" went out, closes calls left open as
// "incomplete" items, adds an empty message item to an otherwise empty
// complete reply, and sends "response.completed" or "response.incomplete".
// `incomplete` carries the length finish or a malformed parser.
bool send_response_stream_end(ResponsesStream& rs, bool incomplete, const GenOutcome& outcome);

// The keep-alive comment written between events while the engine works.
inline constexpr const char* kResponsesKeepAlive = ": keep-alive\n\n";

// Liveness of a non-streamed request: true without a stream, else whether the
// client is still there.
bool responses_alive(http::Stream* stream);

// Liveness of a streamed request: writes the keep-alive comment while the
// client is there.
bool responses_tick(http::Stream* stream);

// What the text callback of a streamed request works on.
struct ResponsesTextSink {
  http::Stream* stream = nullptr;
  const ToolSettings* tools = nullptr;
  ResponsesStream* rs = nullptr;
  ToolCallParser* parser = nullptr;
  ReasoningFilter* filter = nullptr;
};

// One generated piece: reasoning dropped (unless a call is forced), the rest
// through the tool-call parser and out as events.
bool responses_on_text(const ResponsesTextSink& sink, const std::string& piece);

// "call_" + 24 hex digits, the tool-call parser's id maker.
std::string responses_call_id();
