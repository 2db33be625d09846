#pragma once
// What a process can tell about how it was started: its arguments and raw
// command line, standard input and open descriptors, and a slice of its
// environment. Used by the stand-in engine to record its start, and by the
// programs' main for their arguments.
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The command line exactly as the process received it (Windows, in UTF-8);
// empty where the system passes only an argument vector.
std::string raw_command_line();
// main's arguments as UTF-8: on Windows read again from the wide command line
// (the C runtime's argv holds ANSI text); elsewhere argv as it is.
std::vector<std::string> utf8_args(int argc, char** argv);
// utf8_args with the null-ended `char*` array over them that argc/argv code
// reads; `argv` points into `args`.
struct Utf8Argv {
  std::vector<std::string> args;
  std::vector<char*> argv;
  Utf8Argv(int argc, char** raw) : args(utf8_args(argc, raw)) {
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  Utf8Argv(const Utf8Argv&) = delete;
  Utf8Argv& operator=(const Utf8Argv&) = delete;
};
// "tty", "null", "pipe", "file", "socket", "char", "none" or "other".
std::string stdin_kind();
// Open file descriptors (Linux); empty where not available.
std::vector<int> open_fds();
// Environment variables whose names start with `prefix`, sorted by name, in
// UTF-8 on Windows.
std::vector<std::pair<std::string, std::string>> env_with_prefix(const std::string& prefix);

}  // namespace platform
