#include "platform/parse_int.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform {

ParsedInt parse_int32(const std::string& text) {
  ParsedInt r;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  r.any_digits = end != begin;
  r.end = r.any_digits ? static_cast<size_t>(end - begin) : 0;
  r.range_error = errno == ERANGE || v > INT32_MAX || v < INT32_MIN;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  r.value = static_cast<int32_t>(v);
  return r;
}

}  // namespace platform
