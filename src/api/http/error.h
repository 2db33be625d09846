#pragma once
// The error that route handlers raise, and the OpenAI-style body it becomes.
#include <cstdint>
#include <string>
#include <utility>

namespace http {

// Thrown by value; not derived from std::exception. A `code` of exactly
// "null" is written as JSON null.
struct Error {
  int32_t status = 500;
  std::string message;
  std::string type;
  std::string code;

  Error() = default;
  Error(int32_t status, std::string message, std::string type, std::string code)
      : status(status), message(std::move(message)), type(std::move(type)), code(std::move(code)) {}
};

// Throws Error{status, message, type, code}.
[[noreturn]] void fail(int32_t status, const std::string& message, const std::string& type, const std::string& code);
// fail(400, message, "invalid_request_error", "null").
[[noreturn]] void bad_request(const std::string& message);

struct Response;
// A 500 written into `res` itself (no throw): type and code "server_error".
void server_error(Response* res, const std::string& message);

// {"error":{"message":M,"type":T,"param":null,"code":C}}, compact. Bytes that
// are not valid UTF-8 are replaced with U+FFFD; it never throws on text.
std::string error_body(const std::string& message, const std::string& type, const std::string& code);

}  // namespace http
