/*
 * Turns handler errors into OpenAI-style JSON error bodies: fail and bad_request throw an Error
 * for a caller to catch, while server_error writes a 500 straight into a Response.
 */
#include "http/error.h"

#include <nlohmann/json.hpp>

#include "http/types.h"

namespace http {

void fail(int32_t status, const std::string& message, const std::string& type, const std::string& code) {
  throw Error(status, message, type, code);
}

void bad_request(const std::string& message) { fail(400, message, "invalid_request_error", "null"); }

void server_error(Response* res, const std::string& message) {
  res->status = 500;
  res->body = error_body(message, "server_error", "server_error");
}

std::string error_body(const std::string& message, const std::string& type, const std::string& code) {
  // ordered_json keeps keys in insertion order, so the body always reads message, type, param,
  // code.
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["message"] = message;
  inner["type"] = type;
  inner["param"] = nullptr;
  // Only the exact string "null" becomes JSON null, which is why bad_request's errors carry
  // "code":null.
  if (code == "null") inner["code"] = nullptr;
  else inner["code"] = code;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(inner);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace http
