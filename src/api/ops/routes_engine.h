/*
 * Declares the engine routes: status only reads, while start and stop act and answer with the
 * resulting status.
 */
#pragma once
// GET /admin/engine/status, POST /admin/engine/start and POST /admin/engine/stop.
#include "http/types.h"

void handle_admin_engine_status(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_admin_engine_start(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_admin_engine_stop(const http::Request& req, http::Response* res, http::Stream* stream);
