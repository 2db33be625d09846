/*
 * Parses the request body with the size-limited JSON reader and hands every route a top-level
 * object, refusing anything else through bad_request.
 */
#include "http/json_body.h"

#include "http/error.h"
#include "text/json_reader.h"

namespace http {

nlohmann::ordered_json parse_json_body(const Request& req) {
  if (req.body.empty()) return nlohmann::ordered_json::object();
  nlohmann::ordered_json doc;
  if (!parse_json_limited(req.body, &doc)) bad_request("1: JSON decode error");
  if (!doc.is_object()) bad_request("request body must be a JSON object");
  return doc;
}

}  // namespace http
