#pragma once
// GET /admin/files: one directory inside the workspace root, for the
// configuration page's file picker.
#include <string>
#include <string_view>

#include "http/types.h"

void handle_admin_files(const http::Request& req, http::Response* res, http::Stream* stream);

// A relative path's UTF-8 text ('/' separators, none in front or at the end)
// normalized by the standard lexical rules, with '/' separators: the text of
// std::filesystem::path::lexically_normal, in time linear in the text (the
// library's Windows form copies the whole path for each element).
std::string lexically_normal_text(std::string_view text);
