#include "http/error.h"

#include <nlohmann/json.hpp>

namespace http {

void fail(int32_t status, const std::string& message, const std::string& type, const std::string& code) {
  throw Error(status, message, type, code);
}

std::string error_body(const std::string& message, const std::string& type, const std::string& code) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["message"] = message;
  inner["type"] = type;
  inner["param"] = nullptr;
  if (code == "null")
    inner["code"] = nullptr;
  else
    inner["code"] = code;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(inner);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace http
