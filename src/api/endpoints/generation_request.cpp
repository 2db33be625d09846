#include "endpoints/generation_request.h"

#include <utility>

#include "endpoints/request_params.h"
#include "engine/generation.h"
#include "engine/settings.h"
#include "engine/token_cache.h"
#include "http/error.h"
#include "prompt/image_input.h"

const char* const kEngineRejectedMessage =
    "the engine rejected this request. Check /health for what this build supports, and that the prompt fits the "
    "context.";

void refuse_request(const std::string& message) { http::fail(400, message, "invalid_request_error", "null"); }

void require_tokenizer() {
  if (!tokenizer_loaded)
    http::fail(503, "tokenizer not loaded (" + tokenizer_dir + "); check TOKENIZER_DIR in service.conf",
               "invalid_request_error", "null");
}

nlohmann::ordered_json read_generation_body(const http::Request& req, EndpointKind kind, http::Response* res) {
  require_tokenizer();
  nlohmann::ordered_json body = parse_json_body(req);
  apply_overrides(body, kind, res);
  return body;
}

void encode_into_spec(std::string_view prompt, std::vector<ImageInput>* images, GenSpec* spec,
                      std::vector<uint64_t>* offsets) {
  std::vector<uint64_t> scratch;
  std::string err;
  if (!encode_prompt(prompt, images, &spec->prompt, offsets ? offsets : &scratch, &err)) refuse_request(err);
  if (images) {
    for (ImageInput& im : *images) {
      spec->image_grids.push_back(ImageGrid{im.grid_t, im.grid_h, im.grid_w});
      spec->image_pixels.push_back(std::move(im.pixel_values));
    }
  }
  if (spec->prompt.empty()) refuse_request(kEngineRejectedMessage);
}
