/*
 * Serves chat completions. prepare validates the body, renders the messages through the chat
 * template with the tool and thinking options, and encodes the prompt and images into a GenSpec.
 * handle_chat then names the reply and picks reply_whole or reply_stream. Both run the same hooked
 * generation and tool-call parsing: the whole reply parses the finished text, and the stream
 * parses each piece as it arrives. Any refused input throws out of prepare before an id is made.
 */
#include "endpoints/chat.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/no_destructor.h"
#include "config/settings.h"
#include "endpoints/api_objects.h"
#include "endpoints/chat_chunks.h"
#include "endpoints/generation_hook.h"
#include "endpoints/generation_request.h"
#include "endpoints/overrides.h"
#include "endpoints/request_params.h"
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

std::string chat_call_id() { return make_object_id("call_"); }

// Ranks the reasons: a length stop or a malformed call gives "length", any parsed call gives
// "tool_calls", and otherwise the engine's own reason is used, e.g. "stop". The returned pointer
// points into outcome, so outcome must outlive its use.
const char* chat_finish_reason(const GenOutcome& outcome, const ToolCallParser& parser) {
  if (outcome.finish_reason == "length" || parser.malformed()) return "length";
  if (!parser.calls().empty()) return "tool_calls";
  return outcome.finish_reason.c_str();
}

// What the checks leave for the reply.
struct ChatRequest {
  ordered_json body;
  ToolSettings tools;
  // Tool-call text format; it stays "xml" unless the body's tool_call_format says "json".
  std::string format = "xml";
  bool thinking = true;
  GenSpec spec;
  StreamFlags flags;
};

void prepare(const http::Request& req, http::Response* res, http::Stream* stream, ChatRequest* out) {
  ordered_json& body = out->body;
  body = read_generation_body(req, EndpointKind::chat, res);

  auto it = body.find("messages");
  if (it == body.end() || !it->is_array() || it->empty()) refuse_request("No messages provided.");
  ordered_json messages = std::move(*it);  // nothing reads it in the body again

  std::string err;
  if (!validate_messages(&messages, &err)) refuse_request(err);
  std::vector<ImageInput> images;
  if (!extract_images(messages, &images, &err)) refuse_request(err);

  out->tools = parse_tools_param(body);
  const ToolSettings& tools = out->tools;

  // add_generation_prompt holds a pointer to a JSON value, so the true it points at is a static
  // that outlives every options object. NoDestructor keeps it readable by detached threads at
  // exit.
  static const NoDestructor<ordered_json> kTrue(true);
  chat_template::RenderOptions opts;
  if (tools_enabled(tools)) opts.tools = &tools.tools;
  opts.add_generation_prompt = kTrue.get();

  ordered_json effort;
  if (const ordered_json* v = json_member(body, "reasoning_effort"))
    opts.reasoning_effort = normalize_reasoning_effort(*v, &effort);

  // check_bool_param checks the type of all five flags before any of them is copied into the
  // options.
  for (const char* name : {"enable_thinking", "preserve_thinking", "preserve_reasoning",
                           "auto_disable_thinking_with_tools", "add_vision_id"})
    check_bool_param(body, name);
  opts.enable_thinking = json_present(body, "enable_thinking");
  opts.preserve_thinking = json_present(body, "preserve_thinking");
  opts.preserve_reasoning = json_present(body, "preserve_reasoning");
  opts.auto_disable_thinking_with_tools = json_present(body, "auto_disable_thinking_with_tools");

  read_tool_text_options(body, &opts, &out->format);
  opts.add_vision_id = json_member(body, "add_vision_id");

  chat_template::RenderResult result = chat_template::render(messages, opts);
  if (!result.ok) refuse_request(result.error);
  out->thinking = result.thinking;
  // The tool choice's prefill is appended after rendering, so it is encoded with the prompt and
  // the model continues from it.
  result.prompt += tools.choice.assistant_prefill(result.thinking, out->format);

  GenSpec& spec = out->spec;
  std::vector<uint64_t> offsets;
  // The token offsets kept here feed snapshot_positions next, together with the rendered text and
  // the token ids.
  encode_into_spec(result.prompt, &images, &spec, &offsets);
  spec.snapshot_positions = snapshot_positions(messages, opts, result.prompt, spec.prompt, offsets);

  parse_sampling_params(body, &spec);
  // Must come after parse_sampling_params, because read_stream_flags reads logprobs from
  // spec.sampling to refuse a stream that asks for them.
  out->flags = read_stream_flags(body, stream, spec);
}

void reply_whole(ChatRequest& r, const std::string& id, int64_t created, http::Response* res, http::Stream* stream) {
  GenAliveFn chat_alive = client_alive(stream);
  // The text callback is empty, so nothing is sent during generation; the reply is built from
  // outcome.text afterwards.
  GenOutcome outcome = run_generation_hooked(r.spec, GenTextFn(), id, chat_alive);

  ToolCallParser parser = make_tool_parser(r.tools, chat_call_id, r.format);
  // Fills parser with content and calls, and returns the reasoning split off; reasoning_content
  // carries it even when it is empty.
  const std::string reasoning = parse_whole_text(outcome.text, r.tools.choice, r.thinking, r.format, &parser);

  ordered_json message = ordered_json::object();
  message["role"] = "assistant";
  message["content"] = parser.content();
  message["reasoning_content"] = reasoning;
  if (!parser.calls().empty()) {
    ordered_json calls = ordered_json::array();
    for (const ToolCall& c : parser.calls()) {
      ordered_json fn = ordered_json::object();
      fn["name"] = c.name;
      fn["arguments"] = c.arguments;
      ordered_json call = ordered_json::object();
      call["id"] = c.id;
      call["type"] = "function";
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    message["tool_calls"] = std::move(calls);
  }

  ordered_json choice = ordered_json::object();
  choice["index"] = 0;
  choice["finish_reason"] = chat_finish_reason(outcome, parser);
  choice["message"] = std::move(message);
  if (r.spec.sampling.logprobs) choice["logprobs"] = make_logprobs_json(outcome.logprobs);

  ordered_json reply = ordered_json::object();
  reply["id"] = id;
  reply["created"] = created;
  reply["model"] = model_name;
  reply["object"] = "chat.completion";
  reply["choices"] = ordered_json::array({std::move(choice)});
  reply["usage"] = make_usage_json(outcome, r.spec.prompt);
  res->body = json_dumps(reply, false);
}

void reply_stream(ChatRequest& r, const std::string& id, int64_t created, http::Response* res, http::Stream* stream) {
  res->streaming = true;
  // Because role_pending starts true, the first chunk sent carries the assistant role, whatever
  // kind of chunk it is.
  ChatChunkContext ctx{id, created, true};
  const ToolChoice& choice = r.tools.choice;
  const bool forced = forces_call(choice);

  ReasoningFilter filter;
  // With thinking off, the filter is marked as already past the reasoning, so every piece comes
  // out as content.
  if (!r.thinking) filter.closed = filter.content_started = true;
  ToolCallParser parser = make_tool_parser(r.tools, chat_call_id, r.format);

  // The forced-call prefix goes to the parser before any generated text, as in parse_whole_text; a
  // failed send ends the reply here.
  if (!send_chat_parser_events(stream, ctx, parser.feed(choice.forced_call_prefix(r.format)))) return;

  // Keep-alive: sends an empty content delta unless the client has closed; false reports the
  // stream as gone.
  GenAliveFn chat_tick = [&] {
    if (stream->client_closed()) return false;
    return send_sse_json(stream, make_chat_delta_chunk(ctx, "content", ""));
  };
  GenTextFn chat_on_text = [&](const std::string& piece) {
    if (stream->client_closed()) return false;
    // When a call is forced, the text skips the reasoning filter and goes straight to the parser.
    if (forced) return send_chat_parser_events(stream, ctx, parser.feed(piece));
    std::string reasoning, content;
    filter.feed(piece, &reasoning, &content);
    if (!reasoning.empty() && !send_sse_json(stream, make_chat_delta_chunk(ctx, "reasoning_content", reasoning)))
      return false;
    return send_chat_parser_events(stream, ctx, parser.feed(content));
  };

  GenOutcome outcome = run_generation_hooked(r.spec, chat_on_text, id, chat_tick);
  // Once the client has left, nothing more is written: no flush, finish, usage or [DONE].
  if (outcome.client_gone) return;

  if (!forced) {
    // Flushing releases whatever the filter still holds, which must reach the parser before finish
    // is called.
    std::string reasoning, content;
    filter.flush(&reasoning, &content);
    if (!reasoning.empty() && !send_sse_json(stream, make_chat_delta_chunk(ctx, "reasoning_content", reasoning)))
      return;
    if (!send_chat_parser_events(stream, ctx, parser.feed(content))) return;
  }
  if (!send_chat_parser_events(stream, ctx, parser.finish())) return;

  // The closing chunk has an empty delta and the finish reason; every earlier chunk carried a null
  // finish reason.
  if (!send_sse_json(stream, make_chat_chunk(ctx, ordered_json::object(), chat_finish_reason(outcome, parser)))) return;
  if (r.flags.include_usage &&
      !send_sse_json(stream, make_chat_usage_chunk(ctx, make_usage_json(outcome, r.spec.prompt))))
    return;
  stream->send_event("[DONE]");
}

}  // namespace

void handle_chat(const http::Request& req, http::Response* res, http::Stream* stream) {
  ChatRequest r;
  prepare(req, res, stream, &r);
  // Made only after prepare returns, so a refused request uses no id; every chunk of a stream
  // shares this id and created time.
  const std::string id = make_object_id("chatcmpl-");
  const int64_t created = created_now();
  if (r.flags.stream) reply_stream(r, id, created, res, stream);
  else reply_whole(r, id, created, res, stream);
}
