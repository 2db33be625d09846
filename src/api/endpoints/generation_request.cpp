/*
 * Holds the steps that every generation handler shares, each refusing bad input by throwing
 * through http::fail. The steps are reading the body with overrides, encoding the prompt into a
 * GenSpec, reading the tool-text options and stream flags, checking liveness and parsing tool
 * calls. The handlers call read_stream_flags only after parse_sampling_params, since it reads the
 * sampling settings that call fills.
 */
#include "endpoints/generation_request.h"

#include <utility>

#include "endpoints/request_params.h"
#include "engine/generation.h"
#include "engine/token_cache.h"
#include "http/error.h"
#include "http/json_body.h"
#include "image/image_input.h"
#include "prompt/reasoning.h"
#include "tokenizer/tokenizer.h"

using nlohmann::ordered_json;

void refuse_request(const std::string& message) { http::fail(400, message, "invalid_request_error", "null"); }

void require_tokenizer() {
  if (!tokenizer_loaded)
    http::fail(503, "tokenizer not loaded (" + tokenizer_dir + "); check TOKENIZER_DIR in service.conf",
               "invalid_request_error", "null");
}

nlohmann::ordered_json read_generation_body(const http::Request& req, EndpointKind kind, http::Response* res) {
  // The tokenizer check comes first, so a missing tokenizer answers 503 even for a malformed body.
  require_tokenizer();
  nlohmann::ordered_json body = http::parse_json_body(req);
  apply_overrides(body, kind, res);
  return body;
}

void encode_into_spec(std::string_view prompt, std::vector<ImageInput>* images, GenSpec* spec,
                      std::vector<uint64_t>* offsets) {
  // Receives the offsets when the caller passes none.
  std::vector<uint64_t> scratch;
  std::string err;
  if (!encode_prompt(prompt, images, &spec->prompt, offsets ? offsets : &scratch, &err)) refuse_request(err);
  if (images) {
    for (ImageInput& im : *images) {
      spec->image_grids.push_back(ImageGrid{im.grid_t, im.grid_h, im.grid_w});
      // Grids and pixels are pushed in image order, so their indices match; the images are left
      // holding moved-from pixels.
      spec->image_pixels.push_back(std::move(im.pixel_values));
    }
  }
  // Checked after encoding, so a prompt that yields no token ids is refused.
  if (spec->prompt.empty()) refuse_request(kEngineRejectedMessage);
}

void read_tool_text_options(const ordered_json& body, chat_template::RenderOptions* opts, std::string* format,
                            bool null_limit_is_absent) {
  auto fmt = body.find("tool_call_format");
  if (fmt != body.end()) {
    if (!fmt->is_string() || (*fmt != "xml" && *fmt != "json"))
      refuse_request("tool_call_format must be 'xml' or 'json'");
    *format = fmt->get<std::string>();
    // opts keeps pointers into body, so body must outlive the render that reads them.
    opts->tool_call_format = &*fmt;
  }
  const std::pair<const char*, const ordered_json**> limits[] = {
      {"max_tool_arg_chars", &opts->max_tool_arg_chars},
      {"max_tool_response_chars", &opts->max_tool_response_chars},
  };
  for (const auto& [name, option] : limits) {
    auto it = body.find(name);
    if (it == body.end() || (null_limit_is_absent && it->is_null())) continue;
    // Accepts 0 or 5 and refuses -1, 2.5 and "5"; a null is refused here unless
    // null_limit_is_absent skipped it above.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
      refuse_request(std::string(name) + " must be a non-negative integer");
    *option = &*it;
  }
}

StreamFlags read_stream_flags(const ordered_json& body, const http::Stream* stream, const GenSpec& spec) {
  StreamFlags f;
  // Without a stream object, a request with stream true still gets a whole reply.
  f.stream = get_bool_param(body, "stream", false) && stream != nullptr;
  f.include_usage = parse_include_usage(body);
  if (f.stream && spec.sampling.logprobs) refuse_request("logprobs with stream=true is not supported in this build");
  return f;
}

GenAliveFn client_alive(http::Stream* stream) {
  // Captures the pointer by value; a null stream always counts as alive.
  return [stream] { return stream == nullptr || !stream->client_closed(); };
}

ToolCallParser make_tool_parser(const ToolSettings& tools, std::function<std::string()> make_id,
                                const std::string& format) {
  return ToolCallParser(tools.tools, std::move(make_id), tools_enabled(tools), format, tools.choice.name);
}

std::string parse_whole_text(const std::string& text, const ToolChoice& choice, bool thinking,
                             const std::string& format, ToolCallParser* parser) {
  std::string reasoning, content;
  if (forces_call(choice)) content = text;
  else split_reasoning(text, thinking, &reasoning, &content);
  parser->feed(choice.forced_call_prefix(format));
  parser->feed(content);
  parser->finish();
  return reasoning;
}
