#pragma once
// Code points written as UTF-8, for building test inputs.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "text/utf8.h"

inline std::string utf8_text(std::initializer_list<std::uint32_t> cps) {
  std::string s;
  for (auto cp : cps) utf8::append(&s, cp);
  return s;
}

inline std::string utf8_text(std::uint32_t cp) { return utf8_text({cp}); }
