#pragma once
// Integer parsing the way the Windows C library's strtol reads it: base 10,
// leading white space and a sign accepted, the value clamped to the 32-bit
// signed range (a 64-bit parse first, so the clamp matches `long` there).
// parse_int64 reads the same way with strtoll's 64-bit range.
#include <cstdint>
#include <string>

namespace platform {

template <class T>
struct ParsedNumber {
  T value = 0;               // clamped to the range of T
  bool any_digits = false;   // at least one digit was read
  bool range_error = false;  // the number lay outside the range of T
  size_t end = 0;            // index just past the last byte read
  bool whole(const std::string& s) const { return any_digits && end == s.size(); }
};
using ParsedInt = ParsedNumber<int32_t>;
using ParsedInt64 = ParsedNumber<int64_t>;

ParsedInt parse_int32(const std::string& text);
ParsedInt64 parse_int64(const std::string& text);

}  // namespace platform
