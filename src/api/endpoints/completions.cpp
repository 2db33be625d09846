/*
 * Serves plain text completions: the body's prompt string is encoded into a GenSpec, given the
 * request's sampling parameters and run through the hooked engine. A streamed reply sends each
 * generated piece as its own text_completion chunk, then a chunk with the finish reason, an
 * optional usage chunk and [DONE]. Otherwise one object holds the whole text, the finish reason,
 * optional logprobs and usage.
 */
#include "endpoints/completions.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "endpoints/api_objects.h"
#include "endpoints/generation_hook.h"
#include "endpoints/generation_request.h"
#include "endpoints/overrides.h"
#include "endpoints/request_params.h"
#include "engine/generation.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// The head, then "choices": [{"index": 0, "finish_reason", "text"}].
ordered_json completion_chunk(const std::string& id, int64_t created, const char* finish_reason,
                              const std::string& text) {
  ordered_json choice = ordered_json::object();
  choice["index"] = 0;
  choice["finish_reason"] = finish_reason ? ordered_json(finish_reason) : ordered_json(nullptr);
  choice["text"] = text;
  ordered_json chunk = make_text_completion_header(id, created);
  chunk["choices"] = ordered_json::array({std::move(choice)});
  return chunk;
}

// A string `prompt`, or the first element of an array when that is a string.
const std::string& prompt_text(const ordered_json& body) {
  auto it = body.find("prompt");
  if (it != body.end()) {
    // Returns a reference into body, so body must outlive its use.
    if (it->is_string()) return it->get_ref<const std::string&>();
    if (it->is_array() && !it->empty() && (*it)[0].is_string()) return (*it)[0].get_ref<const std::string&>();
  }
  // Anything else is refused here, such as a number, an empty array or an array whose first
  // element is not a string.
  refuse_request(kEngineRejectedMessage);
}

}  // namespace

void handle_completions(const http::Request& req, http::Response* res, http::Stream* stream) {
  ordered_json body = read_generation_body(req, EndpointKind::completions, res);
  GenSpec spec;
  // A null images pointer means plain text only, and no offsets are wanted.
  encode_into_spec(prompt_text(body), nullptr, &spec, nullptr);
  parse_sampling_params(body, &spec);
  const StreamFlags flags = read_stream_flags(body, stream, spec);

  const std::string id = make_object_id("cmpl-");
  const int64_t created = created_now();

  if (flags.stream) {
    res->streaming = true;
    // Keep-alive: sends a chunk with empty text and a null finish reason, unless the client has
    // closed.
    GenAliveFn completions_tick = [&] {
      if (stream->client_closed()) return false;
      return send_sse_json(stream, completion_chunk(id, created, nullptr, ""));
    };
    // Each piece becomes one chunk, and the callback returns whether that chunk's send went
    // through.
    GenTextFn completions_on_text = [&](const std::string& piece) {
      return send_sse_json(stream, completion_chunk(id, created, nullptr, piece));
    };
    GenOutcome outcome = run_generation_hooked(spec, completions_on_text, id, completions_tick);
    // The tail is written also when the client has gone; those writes fail quietly.
    send_sse_json(stream, completion_chunk(id, created, outcome.finish_reason.c_str(), ""));
    if (flags.include_usage) {
      // The usage chunk reuses the text-completion head with an empty choices array.
      ordered_json usage = make_text_completion_header(id, created);
      usage["choices"] = ordered_json::array();
      usage["usage"] = make_usage_json(outcome, spec.prompt);
      send_sse_json(stream, usage);
    }
    stream->send_event("[DONE]");
    return;
  }

  GenAliveFn completions_alive = client_alive(stream);
  GenOutcome outcome = run_generation_hooked(spec, GenTextFn(), id, completions_alive);
  ordered_json choice = ordered_json::object();
  choice["index"] = 0;
  choice["finish_reason"] = outcome.finish_reason;
  choice["text"] = outcome.text;
  // Log-probabilities appear only in whole replies, because read_stream_flags refuses them with
  // streaming.
  if (spec.sampling.logprobs) choice["logprobs"] = make_logprobs_json(outcome.logprobs);
  ordered_json reply = make_text_completion_header(id, created);
  reply["choices"] = ordered_json::array({std::move(choice)});
  reply["usage"] = make_usage_json(outcome, spec.prompt);
  res->body = json_dumps(reply, false);
}
