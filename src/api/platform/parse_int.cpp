/*
 * Parses base-10 integers with strtoll and reports whether any digits were read, where reading
 * stopped and whether the number overflowed. The 32-bit parse reuses the 64-bit one and then
 * clamps.
 */
#include "platform/parse_int.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform {

ParsedInt64 parse_int64(const std::string& text) {
  ParsedInt64 r;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  r.value = std::strtoll(begin, &end, 10);  // saturates at the int64 limits
  r.any_digits = end != begin;
  r.end = r.any_digits ? static_cast<size_t>(end - begin) : 0;
  r.range_error = errno == ERANGE;
  return r;
}

ParsedInt parse_int32(const std::string& text) {
  const ParsedInt64 wide = parse_int64(text);
  ParsedInt r;
  r.any_digits = wide.any_digits;
  r.end = wide.end;
  // Example: "3000000000" parses to 3000000000 in the wide pass, so range_error is set here and
  // the value clamps to INT32_MAX.
  r.range_error = wide.range_error || wide.value > INT32_MAX || wide.value < INT32_MIN;
  r.value = static_cast<int32_t>(wide.value > INT32_MAX ? INT32_MAX : wide.value < INT32_MIN ? INT32_MIN : wide.value);
  return r;
}

}  // namespace platform
