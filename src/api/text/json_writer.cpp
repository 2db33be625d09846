/*
 * Writes insertion-ordered JSON values as JSON text or as the text Python's repr and str would
 * give, always appending to one caller-owned string. json_dump_to and py_repr walk the tree
 * recursively and share the integer and float formatters; strings go through json_escape or
 * py_quote. append_float rearranges the shortest round-trip scientific digits from std::to_chars
 * into Python's float layout, so JSON and Python output print a float the same way.
 */
#include "text/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "text/utf8.h"

using nlohmann::ordered_json;

namespace {

const char kHex[] = "0123456789abcdef";

// 1 for bytes json_escape must rewrite.
struct EscapeTable {
  // Built at compile time, so the per-byte test in json_escape is one table read.
  bool special[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) special[i] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

// 24 bytes hold the longest 64-bit decimal, 20 characters for either extreme.
void append_int(std::int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float(double x, std::string& out) {
  // Zero keeps its sign, so -0.0 gives "-0.0"; non-finite values take this branch too and print as
  // a zero with their sign bit.
  if (x == 0 || !std::isfinite(x)) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  char text[48];  // the result: at most 17 digits, 20 zeros and a few signs
  char* w = text;
  if (*p == '-') {
    *w++ = '-';
    ++p;
  }
  char digits[32];
  int nd = 0;
  // Splits the to_chars text, e.g. "1.2345e+03" for 1234.5, into digits "12345" (nd = 5) and
  // exponent e = 3.
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int e = 0;
  bool eneg = false;
  if (p < end) ++p;  // 'e'
  if (p < end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  if (eneg) e = -e;
  while (nd > 1 && digits[nd - 1] == '0') --nd;

  auto put = [&w](const char* s, int n) {
    std::memcpy(w, s, n);
    w += n;
  };
  // Exponents -4..15 print positionally, as Python's repr does. Example: 1234.5 has ip = 4 integer
  // digits, giving "1234.5"; 100.0 arrives as "1e+02", and its one digit is padded with two zeros,
  // giving "100.0".
  if (e >= -4 && e <= 15) {
    if (e >= 0) {
      int ip = e + 1;
      if (nd > ip) {
        put(digits, ip);
        *w++ = '.';
        put(digits + ip, nd - ip);
      } else {
        put(digits, nd);
        std::memset(w, '0', ip - nd);
        w += ip - nd;
        put(".0", 2);
      }
    } else {
      // For 0.001 (e = -3), -e - 1 = 2 zeros follow "0." before the digits, giving "0.001".
      put("0.", 2);
      std::memset(w, '0', -e - 1);
      w += -e - 1;
      put(digits, nd);
    }
  } else {
    *w++ = digits[0];
    if (nd > 1) {
      *w++ = '.';
      put(digits + 1, nd - 1);
    }
    *w++ = 'e';
    *w++ = e < 0 ? '-' : '+';
    int a = e < 0 ? -e : e;
    // The exponent always has at least two digits, so 7 is written "07".
    if (a < 10) *w++ = '0';
    w = std::to_chars(w, text + sizeof text, a).ptr;
  }
  out.append(text, w);
}

}  // namespace

void json_escape(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* s = text.data();
  std::size_t n = text.size();
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kEscape.special[c]) continue;
    // Bytes that need no escape are copied in runs, up to each special byte, not one at a time.
    out.append(s + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s + run, n - run);
  out += '"';
}

// Recurses once per nesting level; spaced changes only the separators and never adds line breaks
// or indentation.
void json_dump_to(const ordered_json& value, bool spaced, std::string& out) {
  using V = nlohmann::detail::value_t;
  switch (value.type()) {
    case V::null: out += "null"; break;
    case V::boolean: out += value.get_ref<const ordered_json::boolean_t&>() ? "true" : "false"; break;
    case V::number_integer: append_int(value.get_ref<const ordered_json::number_integer_t&>(), out); break;
    case V::number_unsigned: append_uint(value.get_ref<const ordered_json::number_unsigned_t&>(), out); break;
    case V::number_float: append_float(value.get_ref<const ordered_json::number_float_t&>(), out); break;
    case V::string: json_escape(value.get_ref<const ordered_json::string_t&>(), out); break;
    case V::array: {
      const auto& a = value.get_ref<const ordered_json::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        json_dump_to(item, spaced, out);
      }
      out += ']';
      break;
    }
    case V::object: {
      const auto& o = value.get_ref<const ordered_json::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& member : o) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        json_escape(member.first, out);
        out += spaced ? ": " : ":";
        json_dump_to(member.second, spaced, out);
      }
      out += '}';
      break;
    }
    // Binary and discarded values append nothing.
    case V::binary:
    case V::discarded:
    default: break;
  }
}

std::string json_dumps(const ordered_json& value, bool spaced) {
  std::string out;
  json_dump_to(value, spaced, out);
  return out;
}

std::string py_float_repr(double x) {
  std::string out;
  append_float(x, out);
  return out;
}

std::string py_int_repr(std::int64_t v) {
  std::string out;
  append_int(v, out);
  return out;
}

std::string py_int_repr(std::uint64_t v) {
  std::string out;
  append_uint(v, out);
  return out;
}

void py_quote(std::string_view text, std::string& out) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Single quotes unless the text has a single quote and no double quote, so it's becomes "it's"
  // with nothing escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    // A stray byte of 0x80 or more comes back as a code point of its own value and length 1, so
    // the ranges below decide whether it is copied raw or escaped.
    const utf8::Step d = utf8::decode_lenient(text, i);
    const std::uint32_t c = d.cp;
    const std::size_t len = d.len;
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == 9) {
      out += "\\t";
    } else if (c == 13) {
      out += "\\r";
    } else if (c == 10) {
      out += "\\n";
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0xA0)) {
      out.append(text.data() + i, len);
    } else {
      char esc[4] = {'\\', 'x', kHex[(c >> 4) & 15], kHex[c & 15]};
      out.append(esc, 4);
    }
    i += len;
  }
  out += quote;
}

// Python spellings: True, False and None, with ", " and ": " separators and keys quoted as Python
// strings.
void py_repr(const ordered_json& value, std::string& out) {
  using V = nlohmann::detail::value_t;
  switch (value.type()) {
    case V::boolean: out += value.get_ref<const ordered_json::boolean_t&>() ? "True" : "False"; break;
    case V::number_integer: append_int(value.get_ref<const ordered_json::number_integer_t&>(), out); break;
    case V::number_unsigned: append_uint(value.get_ref<const ordered_json::number_unsigned_t&>(), out); break;
    case V::number_float: append_float(value.get_ref<const ordered_json::number_float_t&>(), out); break;
    case V::string: py_quote(value.get_ref<const ordered_json::string_t&>(), out); break;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const ordered_json::array_t&>()) {
        if (!first) out += ", ";
        first = false;
        py_repr(item, out);
      }
      out += ']';
      break;
    }
    case V::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_ref<const ordered_json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        py_quote(member.first, out);
        out += ": ";
        py_repr(member.second, out);
      }
      out += '}';
      break;
    }
    case V::null:
    case V::binary:
    case V::discarded:
    default: out += "None"; break;
  }
}

std::string py_str(const ordered_json& value) {
  // Only a top-level string is returned unquoted; strings nested inside arrays or objects are
  // still quoted by py_repr.
  if (value.is_string()) return value.get_ref<const ordered_json::string_t&>();
  std::string out;
  py_repr(value, out);
  return out;
}
