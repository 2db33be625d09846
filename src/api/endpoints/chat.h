#pragma once
// POST /v1/chat/completions: one "chat.completion" object, or with "stream" a
// stream of "chat.completion.chunk" events closed by "data: [DONE]".
#include "http/types.h"

void handle_chat(const http::Request& req, http::Response* res, http::Stream* stream);
