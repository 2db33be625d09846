#pragma once
// What the generation handlers share: the tokenizer check, the body with the
// server overrides applied, the tool-call text options, the prompt encoded
// into the GenSpec, the stream flags, and the tool-call parsing of a reply.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "endpoints/overrides.h"
#include "engine/generation.h"
#include "http/types.h"
#include "prompt/chat_template.h"
#include "prompt/tool_call_parser.h"
#include "prompt/tools.h"

struct ImageInput;

// Throws 400 "invalid_request_error" with code null.
[[noreturn]] void refuse_request(const std::string& message);

// Throws 503 while no tokenizer is loaded; the message names tokenizer_dir.
void require_tokenizer();

// require_tokenizer, http::parse_json_body, then apply_overrides for `kind`.
nlohmann::ordered_json read_generation_body(const http::Request& req, EndpointKind kind, http::Response* res);

// Encodes `prompt` through the token cache into spec->prompt (`images` null:
// plain text, no placeholder expansion), moves each image's grid and pixels
// into `spec`, and refuses an encoding error or an empty id list.
void encode_into_spec(std::string_view prompt, std::vector<ImageInput>* images, GenSpec* spec,
                      std::vector<uint64_t>* offsets);

// tool_call_format ("xml" or "json"; null and anything else refused) into
// `format` and opts->tool_call_format, then max_tool_arg_chars and
// max_tool_response_chars (JSON integers of at least 0; null refused unless
// `null_limit_is_absent`). Members the body lacks leave their option null.
// Responses requests pass true: there a null limit counts as absent, like
// their other optional members.
void read_tool_text_options(const nlohmann::ordered_json& body, chat_template::RenderOptions* opts, std::string* format,
                            bool null_limit_is_absent = false);

struct StreamFlags {
  bool stream = false;  // asked for, and there is a stream to write to
  bool include_usage = false;
};

// Reads "stream" and stream_options.include_usage (both checked also when the
// reply is whole) and refuses a stream that asks for log-probabilities.
StreamFlags read_stream_flags(const nlohmann::ordered_json& body, const http::Stream* stream, const GenSpec& spec);

// Liveness of a whole reply: true without a stream, else until the client closes.
GenAliveFn client_alive(http::Stream* stream);

// The reply's parser, enabled when tools_enabled(tools).
ToolCallParser make_tool_parser(const ToolSettings& tools, std::function<std::string()> make_id,
                                const std::string& format);

// A whole generated text: split off the reasoning (none when a call is forced,
// the prefill closed the think block), then feed the forced-call prefix and
// the rest to `parser` and finish it. Returns the reasoning.
std::string parse_whole_text(const std::string& text, const ToolChoice& choice, bool thinking,
                             const std::string& format, ToolCallParser* parser);
