#pragma once
// GET /admin/files: one directory inside the workspace root, for the
// configuration page's file picker.
#include "http/types.h"

void handle_admin_files(const http::Request& req, http::Response* res, http::Stream* stream);
