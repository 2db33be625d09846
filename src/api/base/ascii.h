#pragma once
// ASCII steps over bytes: only 'A'-'Z' and the six C spaces are special, the
// locale plays no part, and bytes >= 0x80 (UTF-8 sequences) pass unchanged.
#include <cstddef>
#include <string>
#include <string_view>

// The bytes isspace takes in the "C" locale.
inline constexpr std::string_view kAsciiSpaces = " \t\n\v\f\r";

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal but for the case of 'A'-'Z'.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// `s` without its leading and trailing kAsciiSpaces.
constexpr std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without its leading and trailing bytes of `spaces`, for the formats
// whose blanks are fewer than the C set.
constexpr std::string_view trim_ascii(std::string_view s, std::string_view spaces) {
  while (!s.empty() && spaces.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && spaces.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
