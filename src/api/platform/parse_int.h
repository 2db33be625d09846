#pragma once
// Integer parsing the way the Windows C library's strtol reads it: base 10,
// leading white space and a sign accepted, the value clamped to the 32-bit
// signed range (a 64-bit parse first, so the clamp matches `long` there).
#include <cstdint>
#include <string>

namespace platform {

struct ParsedInt {
  int32_t value = 0;      // clamped to [INT32_MIN, INT32_MAX]
  bool any_digits = false;  // at least one digit was read
  bool range_error = false; // the number lay outside the 32-bit range
  size_t end = 0;           // index just past the last byte read
  bool whole(const std::string& s) const { return any_digits && end == s.size(); }
};

ParsedInt parse_int32(const std::string& text);

}  // namespace platform
