#pragma once
// POST /v1/completions: one "text_completion" object, or with "stream" a
// stream of "text_completion" chunks closed by "data: [DONE]".
#include "http/types.h"

void handle_completions(const http::Request& req, http::Response* res, http::Stream* stream);
