#pragma once
// The common start of the generation handlers: the tokenizer check, the body
// with the server overrides applied, and the prompt encoded into the GenSpec.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "endpoints/overrides.h"
#include "http/types.h"

struct GenSpec;
struct ImageInput;

// The refusal for a prompt the engine cannot take (no usable prompt, no ids).
extern const char* const kEngineRejectedMessage;

// Throws 400 "invalid_request_error" with code null.
[[noreturn]] void refuse_request(const std::string& message);

// Throws 503 while no tokenizer is loaded; the message names tokenizer_dir.
void require_tokenizer();

// require_tokenizer, parse_json_body, then apply_overrides for `kind`.
nlohmann::ordered_json read_generation_body(const http::Request& req, EndpointKind kind, http::Response* res);

// Encodes `prompt` through the token cache into spec->prompt (`images` null:
// plain text, no placeholder expansion), moves each image's grid and pixels
// into `spec`, and refuses an encoding error or an empty id list.
void encode_into_spec(std::string_view prompt, std::vector<ImageInput>* images, GenSpec* spec,
                      std::vector<uint64_t>* offsets);
