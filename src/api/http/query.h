#pragma once
// Query-string decoding for handlers that take URL parameters.
#include <map>
#include <string>

namespace http {

// Splits at '&' then at the first '=', decodes both sides with url_decode;
// empty pieces are skipped and a repeated name keeps its last value.
std::map<std::string, std::string> parse_query(const std::string& query);
// %XX becomes its byte, '+' becomes a space, a malformed escape is copied.
std::string url_decode(const std::string& s);

}  // namespace http
