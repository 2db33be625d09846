// JSON text and Python value text of insertion-ordered JSON documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

// JSON text of `value`: compact ("," and ":") or spaced (", " and ": ").
// Keys in stored order, non-ASCII text raw, floats as Python's repr.
std::string json_dumps(const nlohmann::ordered_json& value, bool spaced);

// Appends the JSON text of `value` to `out`.
void json_dump_to(const nlohmann::ordered_json& value, bool spaced, std::string& out);

// Appends `text` as a JSON string literal (quotes included). Bytes from 0x7F
// up are copied unchanged, without a UTF-8 check.
void json_escape(std::string_view text, std::string& out);

// Python's repr(float). Infinities and NaN give "0.0" or "-0.0".
std::string py_float_repr(double x);

// Decimal text of a 64-bit integer.
std::string py_int_repr(std::int64_t v);
std::string py_int_repr(std::uint64_t v);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t> &&
         !std::is_same_v<T, std::uint64_t>) std::string py_int_repr(T v) {
  if constexpr (std::is_signed_v<T>) return py_int_repr(static_cast<std::int64_t>(v));
  else return py_int_repr(static_cast<std::uint64_t>(v));
}

// Python's str(): a string's text unchanged, anything else as py_repr.
std::string py_str(const nlohmann::ordered_json& value);

// Appends Python's repr() of `value` to `out`.
void py_repr(const nlohmann::ordered_json& value, std::string& out);

// Appends `text` as a Python string literal to `out`.
void py_quote(std::string_view text, std::string& out);
