#pragma once
// Read-only status routes: GET /v1/models, /health, /memory and /cache.
#include "http/types.h"

void handle_models(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_health(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_memory(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_cache(const http::Request& req, http::Response* res, http::Stream* stream);
