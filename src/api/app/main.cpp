#include <string>
#include <vector>

#include "app/startup.h"
#include "platform/proc_info.h"

int main(int argc, char** argv) {
  // UTF-8 like every other narrow text of the program, on Windows too.
  std::vector<std::string> args = platform::utf8_args(argc, argv);
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return app_main(argc, ptrs.data());
}
