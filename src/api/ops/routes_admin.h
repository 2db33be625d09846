#pragma once
// Admin routes over the overrides and the managed service.conf keys.
#include "http/types.h"

void handle_admin_overrides_get(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_admin_overrides_post(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_admin_config_get(const http::Request& req, http::Response* res, http::Stream* stream);
void handle_admin_config_post(const http::Request& req, http::Response* res, http::Stream* stream);
