#include "app/startup.h"
#include "platform/proc_info.h"

int main(int argc, char** argv) {
  // UTF-8 like every other narrow text of the program, on Windows too.
  platform::Utf8Argv args(argc, argv);
  return app_main(argc, args.argv.data());
}
