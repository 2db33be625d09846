#pragma once
// POST /v1/responses: Responses input and instructions rendered as a chat
// prompt, generated, and answered as one response object or, with "stream",
// as typed Responses events.
#include "http/types.h"

void handle_responses(const http::Request& req, http::Response* res, http::Stream* stream);
