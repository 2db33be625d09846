/*
 * Serves the Responses endpoint. prepare takes the body from read_generation_body, converts it to
 * chat messages, renders them with the chat template and its tool and reasoning options, encodes
 * the prompt, and reads the sampling parameters into a GenSpec. The resulting PreparedRequest
 * feeds either reply_whole, which runs generation to the end and builds one response object, or
 * reply_streamed, which sends events while text arrives. Both find tool calls with a
 * ToolCallParser. Both mark the response incomplete when generation stopped on length or a call
 * was malformed.
 */
#include "endpoints/responses.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/no_destructor.h"
#include "endpoints/api_objects.h"
#include "endpoints/generation_hook.h"
#include "endpoints/generation_request.h"
#include "endpoints/overrides.h"
#include "endpoints/request_params.h"
#include "endpoints/responses_input.h"
#include "endpoints/responses_output.h"
#include "endpoints/responses_stream.h"
#include "engine/generation.h"
#include "engine/snapshots.h"
#include "image/image_input.h"
#include "prompt/chat_template.h"
#include "prompt/messages.h"
#include "prompt/reasoning.h"
#include "prompt/tool_call_parser.h"
#include "prompt/tools.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// RenderOptions takes pointers, so this gives add_generation_prompt a true value that lives for
// the whole process.
const ordered_json& generation_prompt_on() {
  static const NoDestructor<ordered_json> kTrue(true);
  return *kTrue;
}

// Everything the two reply forms share once the request is checked and encoded.
struct PreparedRequest {
  ToolSettings tools;
  // read_tool_text_options may replace this format.
  std::string format = "xml";
  bool thinking = true;  // the generation prompt opened a think block
  GenSpec spec;
  ResponseContext ctx;
};

// Steps from the overridden body to an encoded prompt and a filled GenSpec.
void prepare(ordered_json& body, PreparedRequest* p, bool* streaming, http::Stream* stream) {
  ordered_json messages = convert_responses_request(body);
  std::string err;
  if (!validate_messages(&messages, &err)) refuse_request(err);
  std::vector<ImageInput> images;
  if (!extract_images(messages, &images, &err)) refuse_request(err);

  *streaming = get_bool_param(body, "stream", false) && stream != nullptr;
  p->ctx.parallel_tool_calls = get_bool_param(body, "parallel_tool_calls", true);
  check_bool_param(body, "enable_thinking");
  check_bool_param(body, "preserve_thinking");
  p->tools = parse_tools_param(body);

  chat_template::RenderOptions opts;
  if (tools_enabled(p->tools)) opts.tools = &p->tools.tools;
  opts.add_generation_prompt = &generation_prompt_on();
  // These options point into body members, or are nullptr when a member is missing or null, so
  // body must outlive render.
  opts.enable_thinking = json_present(body, "enable_thinking");
  opts.preserve_thinking = json_present(body, "preserve_thinking");
  check_bool_param(body, "preserve_reasoning");
  check_bool_param(body, "auto_disable_thinking_with_tools");
  opts.preserve_reasoning = json_present(body, "preserve_reasoning");
  opts.auto_disable_thinking_with_tools = json_present(body, "auto_disable_thinking_with_tools");
  read_tool_text_options(body, &opts, &p->format, /*null_limit_is_absent=*/true);
  ordered_json effort;
  if (const ordered_json* reasoning = json_present(body, "reasoning")) {
    if (!reasoning->is_object()) refuse_request("reasoning must be an object");
    // The canonical effort lives in the local effort, which stays valid through render; a bad
    // effort throws a 400.
    if (const ordered_json* e = json_member(*reasoning, "effort"))
      opts.reasoning_effort = normalize_reasoning_effort(*e, &effort);
    // The summary members are only type-checked.
    for (const char* name : {"summary", "generate_summary"}) {
      const ordered_json* v = json_present(*reasoning, name);
      if (v != nullptr && !v->is_string()) refuse_request(std::string("reasoning.") + name + " must be a string");
    }
  }

  chat_template::RenderResult rendered = chat_template::render(messages, opts);
  if (!rendered.ok) refuse_request(rendered.error);
  p->thinking = rendered.thinking;
  // The prefill depends on whether render opened a think block and on the tool format.
  rendered.prompt += p->tools.choice.assistant_prefill(rendered.thinking, p->format);

  std::vector<uint64_t> offsets;
  encode_into_spec(rendered.prompt, &images, &p->spec, &offsets);
  p->spec.snapshot_positions = snapshot_positions(messages, opts, rendered.prompt, p->spec.prompt, offsets);
  // Sampling parameters are read after encoding, so a prompt fault is reported first.
  parse_sampling_params(body, &p->spec);
}

void reply_whole(PreparedRequest& p, http::Response* res, http::Stream* stream) {
  GenOutcome outcome =
      run_generation_hooked(p.spec, GenTextFn(), p.ctx.id, [stream] { return responses_alive(stream); });

  ToolCallParser parser = make_tool_parser(p.tools, responses_call_id, p.format);
  parse_whole_text(outcome.text, p.tools.choice, p.thinking, p.format, &parser);  // the reasoning is dropped

  // A message item is emitted when there is content, or when the response completed with no calls.
  // For example, an incomplete response with empty content and no calls has an empty output array.
  const bool incomplete = outcome.finish_reason == "length" || parser.malformed();
  const std::string status = incomplete ? "incomplete" : "completed";
  ordered_json output = ordered_json::array();
  if (!parser.content().empty() || (!incomplete && parser.calls().empty()))
    output.push_back(make_message_item(make_object_id("msg_"), status, parser.content()));
  for (const ToolCall& call : parser.calls())
    output.push_back(make_function_call_item(make_object_id("fc_"), call.id, "completed", call.name, call.arguments));
  res->body = json_dumps(make_response_object(p.ctx, status, output, &outcome), false);
}

void reply_streamed(PreparedRequest& p, http::Response* res, http::Stream* stream) {
  res->streaming = true;
  ResponsesStream rs;
  rs.stream = stream;
  rs.make_response = [&p](const std::string& status, const ordered_json& output, const GenOutcome* outcome) {
    return make_response_object(p.ctx, status, output, outcome);
  };
  ReasoningFilter filter;
  // Without a think block, the filter starts closed, so all text counts as content.
  if (!p.thinking) {
    filter.closed = true;
    filter.content_started = true;
  }
  ToolCallParser parser = make_tool_parser(p.tools, responses_call_id, p.format);
  const bool forced = forces_call(p.tools.choice);
  // The forced-call prefix is fed to the parser first, so its events come before any generated
  // text.
  if (!send_response_parser_events(rs, parser.feed(p.tools.choice.forced_call_prefix(p.format)))) return;

  ResponsesTextSink sink{stream, &p.tools, &rs, &parser, &filter};
  GenOutcome outcome = run_generation_hooked(
      p.spec, [&sink](const std::string& piece) { return responses_on_text(sink, piece); }, p.ctx.id,
      [stream] { return responses_tick(stream); });
  // Once the client is gone, nothing more is sent.
  if (outcome.client_gone) return;

  // When a call is forced, the filter's held text is not flushed into the parser.
  if (!forced) {
    std::string reasoning, content;
    filter.flush(&reasoning, &content);
    if (!send_response_parser_events(rs, parser.feed(content))) return;
  }
  if (!send_response_parser_events(rs, parser.finish())) return;
  send_response_stream_end(rs, outcome.finish_reason == "length" || parser.malformed(), outcome);
}

}  // namespace

void handle_responses(const http::Request& req, http::Response* res, http::Stream* stream) {
  ordered_json body = read_generation_body(req, EndpointKind::responses, res);

  PreparedRequest p;
  bool streaming = false;
  prepare(body, &p, &streaming, stream);
  // The id and creation time are set only after prepare succeeds; ctx.spec points into p, which
  // lives until the reply is built.
  p.ctx.id = make_object_id("resp_");
  p.ctx.created_at = created_now();
  p.ctx.spec = &p.spec;

  if (streaming) {
    reply_streamed(p, res, stream);
  } else {
    reply_whole(p, res, stream);
  }
}
