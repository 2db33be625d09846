/*
 * Builds a Windows command line by quoting each element.
 */
#include "platform/command_line.h"

namespace platform {
namespace {

void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string build_command_line(const std::string& exe, const std::vector<std::string>& args) {
  std::string out;
  append_quoted(out, exe);
  for (const std::string& a : args) {
    out += ' ';
    append_quoted(out, a);
  }
  return out;
}

}  // namespace platform
